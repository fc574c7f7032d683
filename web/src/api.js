// Calls to the service's HTTP API.
//
// The administrator's credentials are kept in sessionStorage (gone with the tab)
// and sent on every call as an explicit HTTP Basic Authorization header. Calls
// use credentials: 'omit', so the browser neither adds credentials of its own
// nor answers a 401 with its own login dialog: a wrong password comes back to
// the console as an ordinary answer, and the console says so itself.
import { signal } from './state.js';

const KEY = 'qv.auth';

function readAuth() {
  try {
    const v = JSON.parse(sessionStorage.getItem(KEY) || 'null');
    return v && typeof v.user === 'string' && typeof v.basic === 'string' ? v : null;
  } catch {
    return null;
  }
}

// The signed-in administrator ({user, basic}) or null.
export const auth = signal(readAuth());
// Set when a call was refused with 401 after a sign-in: the console shows the
// sign-in form again with this reason.
export const authLost = signal(false);

export function basicToken(user, pass) {
  const bytes = new TextEncoder().encode(`${user}:${pass}`);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function signIn(user, basic) {
  sessionStorage.setItem(KEY, JSON.stringify({ user, basic }));
  authLost.set(false);
  auth.set({ user, basic });
}

export function signOut(lost = false) {
  sessionStorage.removeItem(KEY);
  authLost.set(lost);
  auth.set(null);
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status; // 0 when the service could not be reached
  }
}

// One call. Resolves to the decoded JSON answer; rejects with ApiError whose
// message is the answer's `error` text, else its plain text, else the status.
// `basic` overrides the stored credentials (used by the sign-in itself).
export async function api(method, path, body, { basic } = {}) {
  const headers = { Accept: 'application/json' };
  const token = basic ?? auth.get()?.basic;
  if (token) headers.Authorization = `Basic ${token}`;
  const init = { method, headers, credentials: 'omit', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, String(e?.message || e));
  }
  const text = await res.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    data = null;
  }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' ? data.error : text.trim() || `HTTP ${res.status}`;
    if (res.status === 401 && basic === undefined && auth.get()) signOut(true);
    throw new ApiError(res.status, msg);
  }
  return data;
}

// Whether this server runs in normal operation: only there /health answers
// {"status":"ok"}; install mode answers every unknown path with the page itself.
// Rejects with ApiError when the service cannot be reached.
export async function isNormalMode() {
  let res;
  try {
    res = await fetch('/health', { credentials: 'omit', cache: 'no-store' });
  } catch (e) {
    throw new ApiError(0, String(e?.message || e));
  }
  try {
    return res.ok && JSON.parse(await res.text())?.status === 'ok';
  } catch {
    return false;
  }
}
