// What the signed-in token may do, as a hint for the views: an action it may not take is
// shown disabled with the reason. The token's payload is read without verification and
// each route's scope comes from /openapi.json; the service still decides every call.
import { description, token } from './api.js';
import { h } from './dom.js';

// The token's `scope` claim as a set of scopes, or null when it has none (a token without
// one may do everything). The scopes are parted by single blanks, as the service reads
// them; a claim that is not a text grants nothing there, so nothing here. A payload that
// cannot be read says nothing: null.
export function scopesOf(jwt) {
  const payload = String(jwt || '').split('.')[1];
  if (!payload) return null;
  let claims;
  try {
    const b64 = payload.replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(b64.padEnd(Math.ceil(b64.length / 4) * 4, '=')), (c) => c.charCodeAt(0));
    claims = JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return null;
  }
  if (!claims || typeof claims !== 'object' || claims.scope === undefined || claims.scope === null) return null;
  if (typeof claims.scope !== 'string') return new Set();
  return new Set(claims.scope.split(' ').filter(Boolean));
}

// The operation of `doc` that serves `method` `path` (an address as called, its query
// ignored, or a path template as /openapi.json names it), or undefined.
function operationOf(doc, method, path) {
  const bare = path.split('?')[0];
  const m = method.toLowerCase();
  // A path named as it is comes before any template it would also fit.
  if (doc.paths?.[bare]?.[m]) return doc.paths[bare][m];
  const want = bare.split('/');
  for (const [template, ops] of Object.entries(doc.paths || {})) {
    if (!ops[m]) continue;
    const have = template.split('/');
    // {filepath} takes the rest of the address, slashes and all.
    const rest = have.at(-1) === '{filepath}';
    if (rest ? want.length < have.length : want.length !== have.length) continue;
    if (have.every((seg, i) => (/^\{.+\}$/.test(seg) ? want[i] !== '' : seg === want[i]))) return ops[m];
  }
  return undefined;
}

// Whether `scopes` (scopesOf's answer) may call `method` `path` by `doc`'s security
// requirements: {allowed: true} or {allowed: false, reason: "needs content:publish"}.
// A route the description does not name, an open route and a token without scopes are
// allowed: the hint never stops what the service would take.
export function verdict(doc, scopes, method, path) {
  if (scopes === null) return { allowed: true, reason: '' };
  const op = operationOf(doc, method, path);
  const alternatives = op?.security;
  if (!Array.isArray(alternatives) || alternatives.length === 0) return { allowed: true, reason: '' };
  // Any one requirement met is enough; a requirement needs every scope it lists.
  const missing = alternatives.map((req) =>
    Object.values(req || {})
      .flat()
      .filter((s) => !scopes.has(s)),
  );
  if (missing.some((m) => m.length === 0)) return { allowed: true, reason: '' };
  const needs = missing.map((m) => m.join(' and ')).join(' or ');
  return { allowed: false, reason: `needs ${needs}` };
}

// A checker for the signed-in token: `can(method, path)` answers as verdict does. Without
// the description every action stays allowed (the service's answer will say).
export async function rights() {
  const scopes = scopesOf(token.get());
  let doc = { paths: {} };
  if (scopes !== null) doc = await description().catch(() => doc);
  return (method, path) => verdict(doc, scopes, method, path);
}

// One question, for a view that has one action to ask about.
export async function can(method, path) {
  return (await rights())(method, path);
}

// `control` (a button or a link) as it is when allowed; otherwise a disabled button of the
// same name, with the reason beside it in words and as its description.
let seq = 0;
export function guarded(control, { allowed, reason }) {
  if (allowed) return control;
  const id = `why${++seq}`;
  const name = control.textContent;
  const off = h('button', { type: 'button', disabled: true, class: control.className, 'aria-describedby': id }, name);
  return h('span', { class: 'guarded' }, off, ' ', h('small', { id, class: 'reason', text: `(${reason})` }));
}
