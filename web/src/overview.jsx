// Overview: the numbers of users and nodes (counted from their lists, since the
// statistics endpoint does not count them) and the traffic figures of the
// statistics.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api.js';
import { t } from './i18n.js';
import { ErrorLine, Table, errorText } from './ui.jsx';

export function OverviewPage() {
  const [data, setData] = useState(null);
  const [error, setError] = useState('');

  useEffect(() => {
    Promise.all([
      api('GET', '/api/v1/users?page=1&page_size=-1'),
      api('GET', '/api/v1/nodes'),
      api('GET', '/api/v1/stats/overview'),
      api('GET', '/api/v1/stats/traffic'),
    ])
      .then(([users, nodes, stats, traffic]) => {
        const us = users?.data || [];
        const ns = nodes?.data || [];
        setData({
          users: users?.total ?? us.length,
          active: us.filter((u) => u.status === 'active').length,
          nodes: ns.length,
          online: ns.filter((n) => n.status === 'online').length,
          today: stats?.today_traffic ?? 0,
          total: stats?.total_traffic ?? 0,
          traffic: traffic?.data || [],
        });
      })
      .catch((e) => setError(errorText(e)));
  }, []);

  const cards = data && [
    ['overview.users', data.users, 'users'],
    ['overview.active_users', data.active, 'active'],
    ['overview.nodes', data.nodes, 'nodes'],
    ['overview.online_nodes', data.online, 'online'],
    ['overview.today_traffic', data.today, 'today'],
    ['overview.total_traffic', data.total, 'total'],
  ];

  return (
    <section data-testid="overview-page">
      <h1>{t('nav.overview')}</h1>
      <ErrorLine error={error} />
      {!data && !error && <p>{t('common.loading')}</p>}
      {data && (
        <>
          <div class="cards">
            {cards.map(([key, value, id]) => (
              <div class="stat" data-testid={`stat-${id}`}>
                <span class="value">{value}</span>
                <span class="label">{t(key)}</span>
              </div>
            ))}
          </div>
          <p class="hint">{t('overview.note')}</p>
          <h2>{t('overview.traffic')}</h2>
          {data.traffic.length === 0 ? (
            <p class="hint">{t('overview.traffic.none')}</p>
          ) : (
            <Table head={Object.keys(data.traffic[0])}>
              {data.traffic.map((row) => (
                <tr>
                  {Object.values(row).map((v) => (
                    <td>{typeof v === 'object' ? JSON.stringify(v) : String(v)}</td>
                  ))}
                </tr>
              ))}
            </Table>
          )}
        </>
      )}
    </section>
  );
}
