// Nodes: the list with status, last heartbeat, connections, unlock statuses,
// country and region; create, edit, delete and the refresh-IP request.
import { api } from './api.js';
import { t } from './i18n.js';
import { ConfirmDialog, ErrorLine, Field, FormDialog, Notice, Table, errorText, formatTime, intField, useForm, useListPage } from './ui.jsx';

export function NodesPage() {
  const { rows: nodes, error, setError, notice, setNotice, dialog, setDialog, done, load } = useListPage('/api/v1/nodes');

  const refreshIP = async (n) => {
    setNotice('');
    setError('');
    try {
      const r = await api('POST', `/api/v1/nodes/${n.id}/refresh-ip`);
      setNotice(`${n.name}: ${r?.message ?? ''}`);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const head = [
    t('nodes.node'),
    t('nodes.host'),
    t('nodes.status'),
    t('nodes.heartbeat'),
    t('nodes.connections'),
    t('nodes.unlocks'),
    t('nodes.location'),
    t('nodes.ip'),
    t('common.actions'),
  ];

  return (
    <section data-testid="nodes-page">
      <div class="titlebar">
        <h1>{t('nodes.title')}</h1>
        <button onClick={load}>{t('common.refresh')}</button>
        <button class="primary" onClick={() => setDialog({ kind: 'create' })} data-testid="node-new">
          {t('nodes.new')}
        </button>
      </div>
      <ErrorLine error={error} />
      <Notice text={notice} />
      {nodes && (
        <Table head={head} rows={nodes.length} empty={t('nodes.empty')}>
          {nodes.map((n) => (
            <tr data-testid={`node-row-${n.node_id}`}>
              <td data-label={head[0]}>
                <strong>{n.name}</strong>
                <div class="sub">{n.node_id}</div>
              </td>
              <td data-label={head[1]}>
                {n.host}:{n.port}
              </td>
              <td data-label={head[2]}>
                <span class={`badge ${n.status === 'online' ? 'ok' : 'off'}`} data-testid="node-status">
                  {n.status}
                </span>
              </td>
              <td data-label={head[3]} data-testid="node-heartbeat">
                {formatTime(n.last_heartbeat)}
              </td>
              <td data-label={head[4]}>
                {n.current_connections} / {n.max_connections}
              </td>
              <td data-label={head[5]}>
                {(n.unlock_statuses || []).length === 0
                  ? t('common.none')
                  : n.unlock_statuses.map((u) => (
                      <span class={`badge ${u.unlocked ? 'ok' : 'off'}`} title={formatTime(u.detected_at)}>
                        {u.service}
                        {u.region ? ` (${u.region})` : ''} {u.unlocked ? '✓' : '✗'}
                      </span>
                    ))}
              </td>
              <td data-label={head[6]}>
                {[n.country, n.region].filter(Boolean).join(' · ') || t('common.none')}
              </td>
              <td data-label={head[7]}>
                {n.current_ip || t('common.none')}
                {n.ip_region ? ` (${n.ip_region})` : ''}
                <div class="sub">WARP: {n.warp_status}</div>
              </td>
              <td class="actions">
                <button onClick={() => setDialog({ kind: 'edit', node: n })} data-testid="node-edit">
                  {t('common.edit')}
                </button>
                <button onClick={() => refreshIP(n)} data-testid="node-refresh">
                  {t('nodes.refresh_ip')}
                </button>
                <button class="danger" onClick={() => setDialog({ kind: 'delete', node: n })} data-testid="node-delete">
                  {t('common.delete')}
                </button>
              </td>
            </tr>
          ))}
        </Table>
      )}
      {dialog?.kind === 'create' && <NodeForm onClose={() => setDialog(null)} onDone={() => done(t('common.created'))} />}
      {dialog?.kind === 'edit' && <NodeForm node={dialog.node} onClose={() => setDialog(null)} onDone={() => done(t('common.saved'))} />}
      {dialog?.kind === 'delete' && (
        <ConfirmDialog
          text={t('confirm.delete', { name: `${dialog.node.name} (${dialog.node.node_id})` })}
          onClose={() => setDialog(null)}
          onConfirm={async () => {
            const r = await api('DELETE', `/api/v1/nodes/${dialog.node.id}`);
            done(r?.message || t('common.deleted'));
          }}
        />
      )}
    </section>
  );
}

// Create (no `node`) or edit. Only name, host, port, weight, connection limit
// and status can be changed after creation.
function NodeForm({ node, onClose, onDone }) {
  const editing = !!node;
  const { form, bind } = useForm(
    editing
      ? { name: node.name, host: node.host, port: String(node.port), weight: String(node.weight), max_connections: String(node.max_connections), status: node.status }
      : {},
  );
  const submit = async () => {
    const port = intField(form.port, t('nodes.port'));
    const weight = intField(form.weight, t('nodes.weight'));
    const maxc = intField(form.max_connections, t('nodes.max_connections'));
    if (editing) {
      const body = {};
      if (form.name && form.name !== node.name) body.name = form.name;
      if (form.host && form.host !== node.host) body.host = form.host;
      if (port !== undefined && port !== node.port) body.port = port;
      if (weight !== undefined && weight !== node.weight) body.weight = weight;
      if (maxc !== undefined && maxc !== node.max_connections) body.max_connections = maxc;
      if (form.status && form.status !== node.status) body.status = form.status;
      await api('PUT', `/api/v1/nodes/${node.id}`, body);
    } else {
      const body = { node_id: form.node_id || '', name: form.name || '', host: form.host || '', region: form.region || '', country: form.country || '' };
      if (port !== undefined) body.port = port;
      if (weight !== undefined) body.weight = weight;
      if (maxc !== undefined) body.max_connections = maxc;
      await api('POST', '/api/v1/nodes', body);
    }
    onDone();
  };
  return (
    <FormDialog
      title={editing ? t('nodes.edit', { name: node.name }) : t('nodes.new')}
      onClose={onClose}
      onSubmit={submit}
      submitLabel={editing ? t('common.save') : t('common.create')}
    >
      {!editing && (
        <Field label={t('nodes.node_id')}>
          <input name="node_id" autocomplete="off" {...bind('node_id')} />
        </Field>
      )}
      <Field label={t('nodes.name')}>
        <input name="name" autocomplete="off" {...bind('name')} />
      </Field>
      <div class="grid2">
        <Field label={t('nodes.host')}>
          <input name="host" autocomplete="off" {...bind('host')} />
        </Field>
        <Field label={t('nodes.port')}>
          <input name="port" inputMode="numeric" placeholder="1080" {...bind('port')} />
        </Field>
        {!editing && (
          <>
            <Field label={t('nodes.country')}>
              <input name="country" {...bind('country')} />
            </Field>
            <Field label={t('nodes.region')}>
              <input name="region" {...bind('region')} />
            </Field>
          </>
        )}
        <Field label={t('nodes.weight')}>
          <input name="weight" inputMode="numeric" placeholder="100" {...bind('weight')} />
        </Field>
        <Field label={t('nodes.max_connections')}>
          <input name="max_connections" inputMode="numeric" placeholder="1000" {...bind('max_connections')} />
        </Field>
      </div>
      {editing && (
        <Field label={t('nodes.status')}>
          <select name="status" {...bind('status')} onChange={bind('status').onInput}>
            {['online', 'offline', ...(['online', 'offline'].includes(node.status) ? [] : [node.status])].map((s) => (
              <option value={s} selected={form.status === s}>
                {s}
              </option>
            ))}
          </select>
        </Field>
      )}
      <p class="hint">{editing ? t('nodes.fixed') : t('nodes.defaults')}</p>
    </FormDialog>
  );
}
