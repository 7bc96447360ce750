import { withEnglish } from './messages.js';

// Calls to the service: the envelope {errorNo, result, errorDesc} unwrapped, the editor's
// token sent as a bearer token and kept for this tab only.
const KEY = 'wren.console.token';

export const token = {
  get: () => sessionStorage.getItem(KEY),
  set: (t) => sessionStorage.setItem(KEY, t),
  clear: () => sessionStorage.removeItem(KEY),
};

export class ApiError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

let refused = () => {};
// What to do when the service refuses the token (errorNo 401).
export function onRefused(fn) {
  refused = fn;
}

// An exchange as it came, for the explorer: the status and the text of the answer, the
// token sent as every call sends it.
export async function send(method, path) {
  const headers = {};
  const t = token.get();
  if (t) headers.Authorization = `Bearer ${t}`;
  let res;
  try {
    res = await fetch(path, { method, headers, credentials: 'omit' });
  } catch (e) {
    throw new ApiError(`The service did not answer (${e.message})`, 0);
  }
  return { status: res.status, text: await res.text() };
}

export async function call(method, path, { query, body, form } = {}) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(query || {})) {
    if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, v);
  }
  const headers = { Accept: 'application/json' };
  const t = token.get();
  if (t) headers.Authorization = `Bearer ${t}`;
  let payload;
  if (form) payload = form;
  else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, { method, headers, body: payload, credentials: 'omit' });
  } catch (e) {
    throw new ApiError(`The service did not answer (${e.message})`, 0);
  }
  let env;
  try {
    env = await res.json();
  } catch {
    throw new ApiError(`HTTP ${res.status}: the answer is not JSON`, res.status);
  }
  if (env && env.errorNo === 200) return env.result;
  const err = new ApiError(
    env && env.errorDesc ? withEnglish(env.errorDesc) : `HTTP ${res.status}, errorNo ${env && env.errorNo}`,
    env && env.errorNo,
  );
  if (err.code === 401) refused(err.message);
  throw err;
}

// The token is tried on a read behind the token check that no setting opens: one revision
// of a record that does not exist. A read, not a write, so that neither a mistyped token
// nor one whose scope leaves that route out (refused with 403: still a good token) puts a
// refusal in the audit trail at each sign-in.
export async function tryToken() {
  try {
    await call('GET', '/revision/list', { query: { resource: 'category', id: '000000000000000000000000', size: 1 } });
  } catch (e) {
    if (e.code === 401 || e.code === 0) throw e;
  }
}

let described;
// The service's own description of its routes and records.
export function description() {
  described ??= fetch('/openapi.json', { credentials: 'omit' }).then((r) => {
    if (!r.ok) throw new ApiError(`/openapi.json answered HTTP ${r.status}`, r.status);
    return r.json();
  });
  described.catch(() => {
    described = undefined;
  });
  return described;
}
