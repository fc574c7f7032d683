// The console's entry: install page in install mode, else sign-in and the
// administrator's pages, addressed by the URL's hash (#/users …) so that the
// server only ever has to hand out index.html.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { auth, isNormalMode, signOut } from './api.js';
import { lang, setLang, t } from './i18n.js';
import { InstallPage } from './install.jsx';
import { LoginPage } from './login.jsx';
import { NodesPage } from './nodes.jsx';
import { OverviewPage } from './overview.jsx';
import { RulesPage } from './rules.jsx';
import { useSignal } from './state.js';
import { ErrorLine, errorText } from './ui.jsx';
import { UsersPage } from './users.jsx';
import './style.css';

const PAGES = {
  overview: OverviewPage,
  users: UsersPage,
  nodes: NodesPage,
  rules: RulesPage,
};

function currentPage() {
  const name = location.hash.replace(/^#\/?/, '').split(/[/?]/)[0];
  return PAGES[name] ? name : 'overview';
}

function useHashPage() {
  const [page, setPage] = useState(currentPage());
  useEffect(() => {
    const on = () => setPage(currentPage());
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return page;
}

function LangButton() {
  const l = lang.get();
  return (
    <button class="link" onClick={() => setLang(l === 'zh' ? 'en' : 'zh')} data-testid="lang">
      {t('lang.switch')}
    </button>
  );
}

function Header({ nav }) {
  const who = auth.get();
  const page = currentPage();
  return (
    <header>
      <div class="brand">{t('app.title')}</div>
      {nav && who && (
        <nav>
          {Object.keys(PAGES).map((p) => (
            <a href={`#/${p}`} class={p === page ? 'active' : ''} data-testid={`nav-${p}`}>
              {t(`nav.${p}`)}
            </a>
          ))}
        </nav>
      )}
      <div class="tools">
        <LangButton />
        {nav && who && (
          <>
            <span class="who">
              {t('login.as')}
              {who.user}
            </span>
            <button class="link" onClick={() => signOut()} data-testid="signout">
              {t('login.signout')}
            </button>
          </>
        )}
      </div>
    </header>
  );
}

function App() {
  useSignal(lang);
  const who = useSignal(auth);
  const page = useHashPage();
  const [mode, setMode] = useState(null); // 'normal' | 'install'
  const [error, setError] = useState('');

  useEffect(() => {
    isNormalMode()
      .then((normal) => setMode(normal ? 'normal' : 'install'))
      .catch((e) => setError(errorText(e)));
  }, []);

  if (error) {
    return (
      <>
        <Header />
        <main class="narrow">
          <ErrorLine error={error} />
        </main>
      </>
    );
  }
  if (!mode) return <Header />;
  if (mode === 'install') {
    return (
      <>
        <Header />
        <InstallPage />
      </>
    );
  }
  if (!who) {
    return (
      <>
        <Header />
        <LoginPage />
      </>
    );
  }
  const Page = PAGES[page];
  return (
    <>
      <Header nav />
      <main>
        <Page key={page} />
      </main>
    </>
  );
}

document.documentElement.lang = lang.get() === 'zh' ? 'zh-CN' : 'en';
render(<App />, document.getElementById('app'));
