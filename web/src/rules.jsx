// IP-refresh rules: list, create, edit, delete.
import { api } from './api.js';
import { t } from './i18n.js';
import { ConfirmDialog, ErrorLine, Field, FormDialog, Notice, Table, intField, useForm, useListPage } from './ui.jsx';

export function RulesPage() {
  const { rows: rules, error, notice, dialog, setDialog, done } = useListPage('/api/v1/rules');

  const head = [t('rules.id'), t('rules.trigger_type'), t('rules.trigger_value'), t('rules.cooldown'), t('rules.enabled'), t('rules.group'), t('common.actions')];

  return (
    <section data-testid="rules-page">
      <div class="titlebar">
        <h1>{t('rules.title')}</h1>
        <button class="primary" onClick={() => setDialog({ kind: 'create' })} data-testid="rule-new">
          {t('rules.new')}
        </button>
      </div>
      <p class="hint">{t('rules.note')}</p>
      <ErrorLine error={error} />
      <Notice text={notice} />
      {rules && (
        <Table head={head} rows={rules.length} empty={t('rules.empty')}>
          {rules.map((r) => (
            <tr data-testid={`rule-row-${r.id}`}>
              <td data-label={head[0]}>{r.id}</td>
              <td data-label={head[1]}>{r.trigger_type || t('common.none')}</td>
              <td data-label={head[2]}>{r.trigger_value || t('common.none')}</td>
              <td data-label={head[3]}>{r.cooldown}</td>
              <td data-label={head[4]}>
                <span class={`badge ${r.enabled ? 'ok' : 'off'}`}>{r.enabled ? t('common.yes') : t('common.no')}</span>
              </td>
              <td data-label={head[5]}>{r.node_group_id ?? t('common.none')}</td>
              <td class="actions">
                <button onClick={() => setDialog({ kind: 'edit', rule: r })} data-testid="rule-edit">
                  {t('common.edit')}
                </button>
                <button class="danger" onClick={() => setDialog({ kind: 'delete', rule: r })} data-testid="rule-delete">
                  {t('common.delete')}
                </button>
              </td>
            </tr>
          ))}
        </Table>
      )}
      {dialog?.kind === 'create' && <RuleForm onClose={() => setDialog(null)} onDone={() => done(t('common.created'))} />}
      {dialog?.kind === 'edit' && <RuleForm rule={dialog.rule} onClose={() => setDialog(null)} onDone={() => done(t('common.saved'))} />}
      {dialog?.kind === 'delete' && (
        <ConfirmDialog
          text={t('confirm.delete', { name: `#${dialog.rule.id}` })}
          onClose={() => setDialog(null)}
          onConfirm={async () => {
            const r = await api('DELETE', `/api/v1/rules/${dialog.rule.id}`);
            done(r?.message || t('common.deleted'));
          }}
        />
      )}
    </section>
  );
}

// The body is the rule record itself; an update sends every field of the form,
// so an emptied group field clears the group (null).
function RuleForm({ rule, onClose, onDone }) {
  const editing = !!rule;
  const { form, bind, bindCheck } = useForm(
    editing
      ? {
          trigger_type: rule.trigger_type,
          trigger_value: rule.trigger_value,
          cooldown: String(rule.cooldown),
          enabled: rule.enabled,
          node_group_id: rule.node_group_id == null ? '' : String(rule.node_group_id),
        }
      : { enabled: true },
  );
  const submit = async () => {
    const body = { trigger_type: form.trigger_type || '', trigger_value: form.trigger_value || '', enabled: !!form.enabled };
    const cooldown = intField(form.cooldown, t('rules.cooldown'));
    if (cooldown !== undefined) body.cooldown = cooldown;
    const group = intField(form.node_group_id, t('rules.group'));
    body.node_group_id = group === undefined ? null : group;
    if (editing) await api('PUT', `/api/v1/rules/${rule.id}`, body);
    else await api('POST', '/api/v1/rules', body);
    onDone();
  };
  return (
    <FormDialog
      title={editing ? t('rules.edit', { id: rule.id }) : t('rules.new')}
      onClose={onClose}
      onSubmit={submit}
      submitLabel={editing ? t('common.save') : t('common.create')}
    >
      <Field label={t('rules.trigger_type')}>
        <input name="trigger_type" maxLength={32} {...bind('trigger_type')} />
      </Field>
      <Field label={t('rules.trigger_value')}>
        <input name="trigger_value" {...bind('trigger_value')} />
      </Field>
      <Field label={t('rules.cooldown')} hint={t('rules.cooldown.hint')}>
        <input name="cooldown" inputMode="numeric" placeholder="300" {...bind('cooldown')} />
      </Field>
      <Field label={t('rules.group')} hint={t('rules.group.hint')}>
        <input name="node_group_id" inputMode="numeric" {...bind('node_group_id')} />
      </Field>
      <label class="check">
        <input type="checkbox" name="enabled" {...bindCheck('enabled')} />
        {t('rules.enabled')}
      </label>
    </FormDialog>
  );
}
