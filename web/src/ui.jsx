// Small pieces shared by the pages: form fields, dialogs, error and notice lines.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api.js';
import { t } from './i18n.js';

// Form state with one setter per field: bind('name') gives value and onInput.
export function useForm(initial) {
  const [form, setForm] = useState(initial);
  const bind = (key) => ({
    value: form[key] ?? '',
    onInput: (e) => {
      const v = e.currentTarget.value;
      setForm((f) => ({ ...f, [key]: v }));
    },
  });
  const bindCheck = (key) => ({
    checked: !!form[key],
    onChange: (e) => {
      const v = e.currentTarget.checked;
      setForm((f) => ({ ...f, [key]: v }));
    },
  });
  return { form, setForm, bind, bindCheck };
}

export class FormError extends Error {}

// A decimal integer from a text field: undefined when empty; FormError otherwise.
export function intField(text, label) {
  const s = String(text ?? '').trim();
  if (s === '') return undefined;
  if (!/^[-+]?\d+$/.test(s)) throw new FormError(t('err.int', { field: label }));
  return Number(s);
}

export function Field({ label, hint, children }) {
  return (
    <label class="field">
      <span class="label">{label}</span>
      {children}
      {hint && <span class="hint">{hint}</span>}
    </label>
  );
}

// An error text as the API gave it; the text may hold several lines.
export function ErrorLine({ error, testid = 'error' }) {
  if (!error) return null;
  return (
    <p class="error" role="alert" data-testid={testid}>
      {error}
    </p>
  );
}

export function Notice({ text }) {
  if (!text) return null;
  return (
    <p class="notice" role="status" data-testid="notice">
      {text}
    </p>
  );
}

export function errorText(e) {
  if (e instanceof FormError) return e.message;
  if (e && e.status === 0) return t('common.network') + e.message;
  return e?.message || String(e);
}

export function Modal({ title, onClose, children, testid = 'dialog' }) {
  const ref = useRef(null);
  useEffect(() => {
    const el = ref.current?.querySelector('input,select,button');
    el?.focus();
    const onKey = (e) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-label={title} ref={ref} data-testid={testid}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

// A dialog form: runs `onSubmit` (async); an error stays in the dialog as text.
export function FormDialog({ title, onClose, onSubmit, submitLabel, children }) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await onSubmit();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Modal title={title} onClose={onClose}>
      <form onSubmit={submit} class="form">
        {children}
        <ErrorLine error={error} />
        <div class="buttons">
          <button type="button" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" class="primary" disabled={busy} data-testid="submit">
            {submitLabel || t('common.save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ConfirmDialog({ text, onClose, onConfirm }) {
  return (
    <FormDialog
      title={t('common.confirm')}
      onClose={onClose}
      onSubmit={onConfirm}
      submitLabel={t('common.delete')}
    >
      <p>{text}</p>
    </FormDialog>
  );
}

export function formatTime(s) {
  if (!s) return t('common.none');
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return s;
  return d.toLocaleString();
}

export function Table({ head, children, empty, rows }) {
  return (
    <div class="table-wrap">
      <table>
        <thead>
          <tr>
            {head.map((h) => (
              <th>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows === 0 ? (
            <tr>
              <td colSpan={head.length} class="empty">
                {empty}
              </td>
            </tr>
          ) : (
            children
          )}
        </tbody>
      </table>
    </div>
  );
}

// The state of a list page: the rows (null until loaded), the load error, the
// last notice and the open dialog; `done` closes the dialog, shows its notice
// and loads the list again.
export function useListPage(path) {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [dialog, setDialog] = useState(null);

  const load = () =>
    api('GET', path)
      .then((d) => {
        setRows(d?.data || []);
        setError('');
      })
      .catch((e) => setError(errorText(e)));

  useEffect(() => {
    load();
  }, []);

  const done = (text) => {
    setDialog(null);
    setNotice(text);
    load();
  };
  return { rows, error, setError, notice, setNotice, dialog, setDialog, done, load };
}
