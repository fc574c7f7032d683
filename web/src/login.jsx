// The administrator's sign-in. The name and password are checked by one API call
// with them as HTTP Basic credentials; a 401 answer is shown as the console's own
// message beside the API's text.
import { useState } from 'preact/hooks';
import { api, authLost, basicToken, signIn } from './api.js';
import { t } from './i18n.js';
import { useSignal } from './state.js';
import { ErrorLine, Field, errorText, useForm } from './ui.jsx';

export function LoginPage() {
  const lost = useSignal(authLost);
  const { form, bind } = useForm({ user: '', pass: '' });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e) => {
    e.preventDefault();
    setError('');
    setBusy(true);
    const basic = basicToken(form.user, form.pass);
    try {
      await api('GET', '/api/v1/stats/overview', undefined, { basic });
      signIn(form.user, basic);
    } catch (err) {
      setError(err.status === 401 ? `${t('login.wrong')} (${err.message})` : errorText(err));
      setBusy(false);
    }
  };

  return (
    <main class="narrow" data-testid="login-page">
      <form class="form card" onSubmit={submit}>
        <h1>{t('login.title')}</h1>
        {lost && !error && <p class="warn">{t('login.expired')}</p>}
        <Field label={t('login.user')}>
          <input name="username" autocomplete="username" {...bind('user')} />
        </Field>
        <Field label={t('login.pass')}>
          <input name="password" type="password" autocomplete="current-password" {...bind('pass')} />
        </Field>
        <ErrorLine error={error} testid="login-error" />
        <div class="buttons">
          <button type="submit" class="primary" disabled={busy} data-testid="login-submit">
            {busy ? t('login.working') : t('login.submit')}
          </button>
        </div>
      </form>
    </main>
  );
}
