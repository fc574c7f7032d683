// Users: a paged list; create with quota and expiry; edit status, password,
// quota and expiry; delete after a confirmation.
import { useEffect, useState } from 'preact/hooks';
import { api, auth } from './api.js';
import { t } from './i18n.js';
import { ConfirmDialog, ErrorLine, Field, FormDialog, Notice, Table, errorText, formatTime, intField, useForm } from './ui.jsx';

const PAGE_SIZE = 20;

export function UsersPage() {
  const [page, setPage] = useState(1);
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [dialog, setDialog] = useState(null); // {kind: 'create'|'edit'|'delete', user}

  const load = (p = page) =>
    api('GET', `/api/v1/users?page=${p}&page_size=${PAGE_SIZE}`)
      .then((d) => {
        setList(d);
        setError('');
      })
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    load(page);
  }, [page]);

  const done = (text) => {
    setDialog(null);
    setNotice(text);
    load();
  };

  const total = list?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const users = list?.data || [];
  const head = [t('users.id'), t('users.username'), t('users.status'), t('users.quota'), t('users.used'), t('users.expire_at'), t('users.created_at'), t('common.actions')];

  return (
    <section data-testid="users-page">
      <div class="titlebar">
        <h1>{t('users.title')}</h1>
        <button class="primary" onClick={() => setDialog({ kind: 'create' })} data-testid="user-new">
          {t('users.new')}
        </button>
      </div>
      <ErrorLine error={error} />
      <Notice text={notice} />
      {list && (
        <>
          <Table head={head} rows={users.length} empty={t('users.empty')}>
            {users.map((u) => (
              <tr data-testid={`user-row-${u.username}`}>
                <td data-label={head[0]}>{u.id}</td>
                <td data-label={head[1]}>
                  {u.username}
                  {u.username === auth.get()?.user && <span class="sub">{t('users.you')}</span>}
                </td>
                <td data-label={head[2]}>
                  <span class={`badge ${u.status === 'active' ? 'ok' : 'off'}`}>{u.status}</span>
                </td>
                <td data-label={head[3]}>{u.traffic_quota}</td>
                <td data-label={head[4]}>{u.traffic_used}</td>
                <td data-label={head[5]}>{u.expire_at ? formatTime(u.expire_at) : t('users.never')}</td>
                <td data-label={head[6]}>{formatTime(u.created_at)}</td>
                <td class="actions">
                  <button onClick={() => setDialog({ kind: 'edit', user: u })} data-testid="user-edit">
                    {t('common.edit')}
                  </button>
                  <button class="danger" onClick={() => setDialog({ kind: 'delete', user: u })} data-testid="user-delete">
                    {t('common.delete')}
                  </button>
                </td>
              </tr>
            ))}
          </Table>
          <div class="pager">
            <span data-testid="users-total">{t('users.total', { n: total })}</span>
            <button disabled={page <= 1} onClick={() => setPage(page - 1)}>
              {t('users.prev')}
            </button>
            <span>{t('users.page', { p: page, n: pages })}</span>
            <button disabled={page >= pages} onClick={() => setPage(page + 1)} data-testid="users-next">
              {t('users.next')}
            </button>
          </div>
        </>
      )}
      {dialog?.kind === 'create' && <CreateUser onClose={() => setDialog(null)} onDone={() => done(t('common.created'))} />}
      {dialog?.kind === 'edit' && <EditUser user={dialog.user} onClose={() => setDialog(null)} onDone={() => done(t('common.saved'))} />}
      {dialog?.kind === 'delete' && (
        <ConfirmDialog
          text={
            t('confirm.delete', { name: dialog.user.username }) +
            (dialog.user.username === auth.get()?.user ? ` ${t('confirm.delete_self')}` : '')
          }
          onClose={() => setDialog(null)}
          onConfirm={async () => {
            const r = await api('DELETE', `/api/v1/users/${dialog.user.id}`);
            done(r?.message || t('common.deleted'));
          }}
        />
      )}
    </section>
  );
}

function CreateUser({ onClose, onDone }) {
  const { form, bind } = useForm({});
  const submit = async () => {
    const body = { username: form.username || '', password: form.password || '' };
    const quota = intField(form.traffic_quota, t('users.quota'));
    const days = intField(form.expire_days, t('users.expire_days'));
    if (quota !== undefined) body.traffic_quota = quota;
    if (days !== undefined) body.expire_days = days;
    await api('POST', '/api/v1/users', body);
    onDone();
  };
  return (
    <FormDialog title={t('users.new')} onClose={onClose} onSubmit={submit} submitLabel={t('common.create')}>
      <Field label={t('users.username')}>
        <input name="username" autocomplete="off" {...bind('username')} />
      </Field>
      <Field label={t('users.password')}>
        <input name="password" type="password" autocomplete="new-password" {...bind('password')} />
      </Field>
      <Field label={t('users.quota')}>
        <input name="traffic_quota" inputMode="numeric" placeholder="0" {...bind('traffic_quota')} />
      </Field>
      <Field label={t('users.expire_days')} hint={t('users.expire_days.create')}>
        <input name="expire_days" inputMode="numeric" placeholder="0" {...bind('expire_days')} />
      </Field>
    </FormDialog>
  );
}

function EditUser({ user, onClose, onDone }) {
  const { form, bind } = useForm({ status: user.status, traffic_quota: String(user.traffic_quota) });
  const submit = async () => {
    const body = {};
    if (form.status && form.status !== user.status) body.status = form.status;
    // An empty password field means "keep the password"; the API itself would
    // take the empty text as a new password.
    if (form.password) body.password = form.password;
    const quota = intField(form.traffic_quota, t('users.quota'));
    if (quota !== undefined && quota !== user.traffic_quota) body.traffic_quota = quota;
    const days = intField(form.expire_days, t('users.expire_days'));
    if (days !== undefined) body.expire_days = days;
    await api('PUT', `/api/v1/users/${user.id}`, body);
    onDone();
  };
  return (
    <FormDialog title={t('users.edit', { name: user.username })} onClose={onClose} onSubmit={submit}>
      <Field label={t('users.status')}>
        <input name="status" list="user-statuses" {...bind('status')} />
        <datalist id="user-statuses">
          <option value="active">{t('users.status.active')}</option>
          <option value="disabled">{t('users.status.disabled')}</option>
        </datalist>
      </Field>
      <Field label={t('users.password')} hint={t('common.unchanged')}>
        <input name="password" type="password" autocomplete="new-password" {...bind('password')} />
      </Field>
      <Field label={t('users.quota')}>
        <input name="traffic_quota" inputMode="numeric" {...bind('traffic_quota')} />
      </Field>
      <Field label={t('users.expire_days')} hint={`${t('users.expire_days.edit')} (${t('users.expire_at')}: ${user.expire_at ? formatTime(user.expire_at) : t('users.never')})`}>
        <input name="expire_days" inputMode="numeric" {...bind('expire_days')} />
      </Field>
    </FormDialog>
  );
}
