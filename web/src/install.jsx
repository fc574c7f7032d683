// The install page, shown while the service runs in install mode: it reads the
// install state, takes the installation request and then tells the operator to
// restart the service.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api.js';
import { t } from './i18n.js';
import { ErrorLine, Field, FormError, errorText, intField, useForm } from './ui.jsx';

export function InstallPage() {
  const [check, setCheck] = useState(null);
  const [status, setStatus] = useState(null);
  const [stateError, setStateError] = useState('');
  const [done, setDone] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const { form, bind, bindCheck } = useForm({ db_type: 'sqlite', redis_port: '6379', redis_db: '0', pg_port: '5432' });

  useEffect(() => {
    Promise.all([api('GET', '/api/v1/install/check'), api('GET', '/api/v1/install/status')])
      .then(([c, s]) => {
        setCheck(c);
        setStatus(s);
      })
      .catch((e) => setStateError(errorText(e)));
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    setError('');
    try {
      if (!form.admin_user || !form.admin_pass) throw new FormError(t('install.err.required'));
      if (form.admin_pass !== form.admin_pass2) throw new FormError(t('install.err.mismatch'));
      const body = {
        db_type: form.db_type,
        admin_user: form.admin_user,
        admin_pass: form.admin_pass,
        platform_name: form.platform_name || '',
        sqlite_path: form.db_type === 'sqlite' ? form.sqlite_path || '' : '',
        redis_enabled: !!form.redis_enabled,
      };
      if (form.db_type === 'postgres') {
        Object.assign(body, {
          pg_host: form.pg_host || '',
          pg_port: intField(form.pg_port, t('install.pg_port')) ?? 0,
          pg_user: form.pg_user || '',
          pg_password: form.pg_password || '',
          pg_database: form.pg_database || '',
        });
      }
      if (form.redis_enabled) {
        Object.assign(body, {
          redis_host: form.redis_host || '',
          redis_port: intField(form.redis_port, t('install.redis_port')) ?? 0,
          redis_password: form.redis_password || '',
          redis_db: intField(form.redis_db, t('install.redis_db')) ?? 0,
        });
      }
      setBusy(true);
      const answer = await api('POST', '/api/v1/install', body);
      setDone(answer);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const consoleURL = `${location.protocol}//${location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname}:8080/`;

  if (done) {
    return (
      <main class="narrow" data-testid="install-done">
        <h1>{t('install.done.title')}</h1>
        <p class="notice" data-testid="install-message">
          {done.message}
        </p>
        <p>{t('install.done.restart')}</p>
        <p>
          <code data-testid="console-url">{consoleURL}</code>
        </p>
        <p>{t('install.done.ports')}</p>
        <p>{t('install.done.signin')}</p>
      </main>
    );
  }

  return (
    <main class="narrow" data-testid="install-page">
      <h1>{t('install.title')}</h1>
      <p>{t('install.intro')}</p>
      <section class="card">
        <h2>{t('install.state')}</h2>
        <ErrorLine error={stateError} />
        {check && (
          <p data-testid="install-state">
            {check.installed ? t('install.check.yes') : t('install.check.no')}
            {status?.installed && status.platform_name ? ` (${status.platform_name})` : ''}
          </p>
        )}
      </section>
      <form class="form card" onSubmit={submit}>
        <Field label={t('install.platform')} hint={t('install.platform.hint')}>
          <input name="platform_name" {...bind('platform_name')} placeholder="Quorvel" />
        </Field>
        <fieldset>
          <legend>{t('install.db')}</legend>
          <div class="choices">
            <label>
              <input type="radio" name="db_type" value="sqlite" checked={form.db_type === 'sqlite'} onChange={bind('db_type').onInput} />
              {t('install.sqlite')}
            </label>
            <label>
              <input type="radio" name="db_type" value="postgres" checked={form.db_type === 'postgres'} onChange={bind('db_type').onInput} />
              {t('install.postgres')}
            </label>
          </div>
          {form.db_type === 'sqlite' ? (
            <Field label={t('install.sqlite_path')} hint={t('install.sqlite_path.hint')}>
              <input name="sqlite_path" {...bind('sqlite_path')} placeholder="data/proxy.db" />
            </Field>
          ) : (
            <>
              <p class="warn" data-testid="pg-why">
                {t('install.pg.why')}
              </p>
              <div class="grid2">
                <Field label={t('install.pg_host')}>
                  <input name="pg_host" {...bind('pg_host')} />
                </Field>
                <Field label={t('install.pg_port')}>
                  <input name="pg_port" inputMode="numeric" {...bind('pg_port')} />
                </Field>
                <Field label={t('install.pg_user')}>
                  <input name="pg_user" {...bind('pg_user')} />
                </Field>
                <Field label={t('install.pg_password')}>
                  <input name="pg_password" type="password" {...bind('pg_password')} />
                </Field>
                <Field label={t('install.pg_database')}>
                  <input name="pg_database" {...bind('pg_database')} />
                </Field>
              </div>
            </>
          )}
        </fieldset>
        <fieldset>
          <legend>{t('install.admin')}</legend>
          <Field label={t('install.admin_user')}>
            <input name="admin_user" autocomplete="username" {...bind('admin_user')} />
          </Field>
          <Field label={t('install.admin_pass')}>
            <input name="admin_pass" type="password" autocomplete="new-password" {...bind('admin_pass')} />
          </Field>
          <Field label={t('install.admin_pass2')}>
            <input name="admin_pass2" type="password" autocomplete="new-password" {...bind('admin_pass2')} />
          </Field>
        </fieldset>
        <fieldset>
          <legend>{t('install.redis')}</legend>
          <label class="check">
            <input type="checkbox" name="redis_enabled" {...bindCheck('redis_enabled')} />
            {t('install.redis_enabled')}
          </label>
          {form.redis_enabled && (
            <div class="grid2">
              <Field label={t('install.redis_host')}>
                <input name="redis_host" {...bind('redis_host')} />
              </Field>
              <Field label={t('install.redis_port')}>
                <input name="redis_port" inputMode="numeric" {...bind('redis_port')} />
              </Field>
              <Field label={t('install.redis_password')}>
                <input name="redis_password" type="password" {...bind('redis_password')} />
              </Field>
              <Field label={t('install.redis_db')}>
                <input name="redis_db" inputMode="numeric" {...bind('redis_db')} />
              </Field>
            </div>
          )}
        </fieldset>
        <ErrorLine error={error} />
        <div class="buttons">
          <button type="submit" class="primary" disabled={busy} data-testid="install-submit">
            {busy ? t('install.working') : t('install.submit')}
          </button>
        </div>
      </form>
    </main>
  );
}
