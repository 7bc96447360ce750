// The editorial workflow of a record: its state, its schedule, publishing and taking back,
// and the preview link. Every call's failure is told on the status line by act(); a state
// that cannot be read is told in the panel itself.
import { ApiError, call } from './api.js';
import { confirmDialog, field, h } from './dom.js';
import { tellBeside } from './required.js';
import { guarded, rights } from './rights.js';
import { act, status, Superseded } from './status.js';
import { ZERO_TIME } from './schema.js';

// The editor's own zone, as the browser knows it; schedules are entered and shown in it.
function zoneName() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
}

// "UTC+08:00" at the instant `d` (the offset can change with summer time).
function offsetAt(d = new Date()) {
  const minutes = -d.getTimezoneOffset();
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(minutes);
  return `UTC${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}

// A datetime-local value (the editor's zone) as RFC 3339 UTC text, seconds only; null for none.
function utcOf(localValue) {
  if (!localValue) return null;
  const d = new Date(localValue);
  if (Number.isNaN(d.getTime())) return null;
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function isTime(text) {
  return Boolean(text) && text !== ZERO_TIME && !Number.isNaN(new Date(text).getTime());
}

// An RFC 3339 time as the editor reads it: their zone's date and time, and the zone.
function localText(text) {
  const d = new Date(text);
  const p = (n) => String(n).padStart(2, '0');
  return (
    `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}` +
    ` (${zoneName()}, ${offsetAt(d)})`
  );
}

// The datetime-local value of an RFC 3339 time, to the minute.
function inputValue(text) {
  if (!isTime(text)) return '';
  const d = new Date(text);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

const STATES = {
  draft: 'Draft, not public',
  scheduled: 'Scheduled',
  published: 'Published',
  pending: 'Published, with a pending draft',
};
const SCHEDULED_OVER = 'Published, with a scheduled draft';

// The state of a record in words, with its times.
export function stateText(wf) {
  // A draft scheduled over a published record (the list's items do not say "published").
  const words = [wf.state === 'scheduled' && wf.published === true ? SCHEDULED_OVER : STATES[wf.state] || wf.state];
  if (isTime(wf.publishAt)) words.push(`publishes ${localText(wf.publishAt)}`);
  if (isTime(wf.unpublishAt)) words.push(`unpublishes ${localText(wf.unpublishAt)}`);
  return words.join('; ');
}

// When a draft was last saved, and by whose token.
export function savedText(wf) {
  if (!wf || !isTime(wf.updatedAt)) return '';
  return `Last saved ${localText(wf.updatedAt)}${wf.by ? ` by ${wf.by}` : ''}.`;
}

// The tabs over a resource's lists: the public records and the drafts.
export function listTabs(res, current) {
  const tab = (key, href, text) =>
    h('a', { href, text, class: 'tab', 'aria-current': key === current ? 'page' : undefined });
  return h(
    'nav',
    { class: 'tabs', 'aria-label': `Which ${res.label.toLowerCase()}` },
    tab('published', `#/${res.name}`, 'Published'),
    tab('drafts', `#/${res.name}/drafts`, 'Drafts'),
  );
}

// A flip answers whether this call made it: one that found nothing to do (another editor,
// or the scheduler, was first) is told as a failure, never as done.
async function made(promise, nothing) {
  const r = await promise;
  if (r === false) throw new ApiError(nothing, 200);
  return r;
}

export const workflowApi = {
  state: (res, id) => call('GET', `/${res.name}/workflow/${id}`),
  save: (res, body) => call('POST', `/${res.name}/draft/save`, { body }),
  publish: (res, id) =>
    made(
      call('POST', `/${res.name}/publish/${id}`),
      `nothing was published: this draft was published or discarded meanwhile`,
    ),
  unpublish: (res, id) =>
    made(call('POST', `/${res.name}/unpublish/${id}`), `nothing was unpublished: this ${res.one} was no longer public`),
  discard: (res, id) =>
    made(
      call('POST', `/${res.name}/draft/delete/${id}`),
      'nothing was discarded: this draft was published or discarded meanwhile',
    ),
  schedule: (res, body) => call('POST', `/${res.name}/schedule`, { body }),
  previewLink: (res, body) => call('POST', `/${res.name}/preview/link`, { body }),
};

// Where the site shows a draft: an address with {token} (and {resource}) in it, kept in this
// browser; none means the service's own preview route, which answers the draft as JSON.
const SITE_KEY = 'wren.console.previewAddress';
const sitePreview = {
  get: () => localStorage.getItem(SITE_KEY) || '',
  set: (v) => (v ? localStorage.setItem(SITE_KEY, v) : localStorage.removeItem(SITE_KEY)),
};

// Why `pattern` cannot be the site's preview address, or '' when it can.
function sitePatternFault(pattern) {
  if (!pattern) return '';
  if (!pattern.includes('{token}')) return "The site's preview address needs {token} where the token goes.";
  let u;
  try {
    u = new URL(pattern.replaceAll('{token}', 't').replaceAll('{resource}', 'r'));
  } catch {
    return "The site's preview address is not an address: write it whole, from https://.";
  }
  if (u.protocol !== 'https:' && u.protocol !== 'http:')
    return "The site's preview address must begin with https:// or http://.";
  return '';
}

// The record for a page of one side (`side`: 'public' or 'draft'): a record found only on
// the other side (taken back, published or never published since the page's address was
// kept) sends the page there instead.
async function oneSide({ load, current }, res, id, side) {
  const draft = side === 'draft';
  const path = draft ? `/${res.name}/draft/detail/${id}` : `/${res.name}/detail/${id}`;
  try {
    return await load(draft ? 'Loading the draft' : `Loading the ${res.one}`, () => call('GET', path));
  } catch (e) {
    if (!String(e.message).startsWith(draft ? '未找到该草稿' : '未找到该数据')) throw e;
    const wf = await workflowApi.state(res, id).catch(() => null);
    // Otherwise the page's own failure is what the editor is told.
    if (!wf || (draft ? !wf.published || wf.draft : !wf.draft || wf.published)) throw e;
    if (!current()) throw new Superseded();
    location.replace(draft ? `#/${res.name}/${id}` : `#/${res.name}/${id}/draft`);
    throw new Superseded();
  }
}

export const publicOrDraft = (screen, res, id) => oneSide(screen, res, id, 'public');
export const draftOrPublic = (screen, res, id) => oneSide(screen, res, id, 'draft');

// The address someone without a token opens to read the draft; the token is its only credential.
function previewAddress(res, tokenText, pattern = '') {
  if (pattern) {
    return pattern.replaceAll('{token}', encodeURIComponent(tokenText)).replaceAll('{resource}', res.name);
  }
  const u = new URL(`/${res.name}/preview`, location.origin);
  u.searchParams.set('token', tokenText);
  return u.href;
}

// Runs `fn` with `buttons` disabled: a second click while a call is out sends nothing more
// (a repeated publish would only be told that there was nothing left to publish).
async function busy(buttons, fn) {
  for (const b of buttons) b.disabled = true;
  try {
    return await fn();
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// Seconds; the service bounds them by its own setting, and the link says when it ends.
const LIFETIMES = [
  [3600, '1 hour'],
  [86400, '1 day'],
  [604800, '7 days'],
];

// "Copy preview link": a link made on the service, copied where the browser lets the page
// write the clipboard, and always shown in a field to copy by hand.
function previewBlock(res, id, allowed) {
  const lifetime = h(
    'select',
    { name: 'preview-ttl' },
    LIFETIMES.map(([v, text]) => h('option', { value: String(v), text, selected: v === 86400 })),
  );
  const site = h('input', { type: 'url', name: 'preview-site', value: sitePreview.get(), spellcheck: 'false' });
  const siteField = field(
    "Site's preview address",
    site,
    `Where the site shows a draft, {token} standing for the link's token and {resource} for "${res.name}"; ` +
      "kept in this browser. Empty: the service's own preview route, which answers the draft as JSON.",
  );
  site.addEventListener('change', () => {
    const pattern = site.value.trim();
    const fault = sitePatternFault(pattern);
    tellBeside(site, fault);
    if (!fault) sitePreview.set(pattern);
  });
  const address = h('input', { type: 'text', name: 'preview-link', readonly: true, value: '' });
  const expires = h('p', { class: 'muted' });
  const shown = h('div', { class: 'preview-link', hidden: true }, field('Preview link', address), expires);
  const button = h('button', {
    type: 'button',
    text: 'Copy preview link',
    onclick: () => busy([button], makeLink),
  });
  async function makeLink() {
    const pattern = site.value.trim();
    const fault = sitePatternFault(pattern);
    tellBeside(site, fault);
    if (fault) {
      site.focus();
      status.fail(fault, false);
      return;
    }
    const body = { _id: id, ttl: Number(lifetime.value) };
    let link;
    try {
      link = await act('Making a preview link', () => workflowApi.previewLink(res, body), 'Made a preview link');
    } catch {
      return; // told on the status line
    }
    address.value = previewAddress(res, link.token, pattern);
    expires.textContent = isTime(link.expiresAt) ? `Valid until ${localText(link.expiresAt)}.` : '';
    shown.hidden = false;
    try {
      if (!navigator.clipboard?.writeText) throw new Error('this page may not use the clipboard');
      await navigator.clipboard.writeText(address.value);
      status.done('Copied the preview link');
    } catch (e) {
      // The field holds it, selected: Ctrl+C copies it.
      status.done(`Made a preview link: copy it from the field below (the clipboard refused: ${e.message})`);
      address.focus();
      address.select();
    }
  }
  return h(
    'section',
    { class: 'wf-preview', 'aria-label': 'Preview link' },
    h('div', { class: 'actions' }, field('Link valid for', lifetime), guarded(button, allowed)),
    shown,
    h('details', { class: 'wf-site' }, h('summary', { text: 'Where the link points' }), siteField),
  );
}

// Publish and take-back times, entered in the editor's zone and sent in UTC. A time left
// empty clears it. The publishing time belongs to a draft (`withPublish`): the public
// record's page offers only its take-back.
function scheduleForm(res, id, wf, withPublish, redraw, allowed) {
  const zone = `Times are in ${zoneName()} (${offsetAt()}), this browser's zone; the service keeps them in UTC.`;
  const inputs = {};
  const fields = [];
  if (withPublish) {
    inputs.publishAt = h('input', {
      type: 'datetime-local',
      step: '60',
      name: 'publishAt',
      value: inputValue(wf.publishAt),
    });
    fields.push(field('Publish at', inputs.publishAt, zone));
  }
  inputs.unpublishAt = h('input', {
    type: 'datetime-local',
    step: '60',
    name: 'unpublishAt',
    value: inputValue(wf.unpublishAt),
  });
  fields.push(field('Unpublish at', inputs.unpublishAt, withPublish ? undefined : zone));
  // A time already past, or a take-back before the publishing, is a slip of the picker.
  const faults = () => {
    const at = (el) => (el && el.value ? new Date(el.value).getTime() : NaN);
    const now = Date.now();
    const found = [];
    const check = (el, wrong, text) => {
      tellBeside(el, wrong ? text : '');
      if (wrong) found.push([el, text]);
    };
    if (inputs.publishAt)
      check(inputs.publishAt, at(inputs.publishAt) <= now, 'Publish at is in the past: choose a later time.');
    const until = at(inputs.unpublishAt);
    if (until <= now) check(inputs.unpublishAt, true, 'Unpublish at is in the past: choose a later time.');
    else check(inputs.unpublishAt, until <= at(inputs.publishAt), 'Unpublish at must come after Publish at.');
    return found;
  };
  const send = (clear) => {
    if (!clear) {
      const found = faults();
      if (found.length) {
        found[0][0].focus();
        status.fail(found.map(([, text]) => text).join(' '), false);
        return;
      }
    }
    const body = { _id: id };
    for (const [key, el] of Object.entries(inputs)) body[key] = clear ? null : utcOf(el.value);
    return busy([saveButton, clearButton], () =>
      act(
        clear ? 'Clearing the schedule' : 'Saving the schedule',
        () => workflowApi.schedule(res, body),
        clear ? 'Cleared the schedule' : 'Saved the schedule',
      ),
    ).then(redraw, () => {});
  };
  const saveButton = h('button', { type: 'submit', text: 'Save schedule' });
  const clearButton = h('button', {
    type: 'button',
    class: 'secondary',
    text: 'Clear schedule',
    onclick: () => send(true),
  });
  return h(
    'form',
    {
      class: 'wf-schedule',
      'aria-label': 'Schedule',
      onsubmit: (ev) => {
        ev.preventDefault();
        send(false);
      },
    },
    h('h2', { text: 'Schedule' }),
    fields,
    h('p', { class: 'actions' }, guarded(saveButton, allowed), guarded(clearButton, allowed)),
  );
}

// The workflow panel of a record (`onDraft`: drawn on the draft's page, else on the public
// record's): its state, the actions that fit it, the schedule and the preview link.
export async function workflowPanel(res, id, { onDraft, navigate }) {
  let wf;
  try {
    wf = await workflowApi.state(res, id);
  } catch (e) {
    if (e.code === 401) throw e;
    return h(
      'section',
      { class: 'workflow', 'aria-label': 'Workflow' },
      h('p', { class: 'failed', text: `The state of this ${res.one} could not be read: ${e.message}` }),
    );
  }
  const redraw = () => navigate(location.hash);
  // Actions the token's scope does not allow are shown disabled, with the scope they need.
  const can = await rights();
  const actions = [];
  const dialogs = [];
  if (onDraft && wf.published) {
    actions.push(h('a', { href: `#/${res.name}/${id}`, text: 'Open the published version' }));
  }
  if (!onDraft && wf.draft) {
    actions.push(h('a', { href: `#/${res.name}/${id}/draft`, text: 'Open the pending draft' }));
  }
  // The draft's own actions are on the draft's page; the public record's, on its page.
  if (onDraft && wf.draft) {
    actions.push(
      guarded(
        h('a', { class: 'button', href: `#/${res.name}/${id}/draft/edit`, text: 'Edit draft' }),
        can('POST', `/${res.name}/draft/save`),
      ),
      guarded(
        h('button', {
          type: 'button',
          text: 'Publish now',
          onclick: (ev) =>
            busy([ev.currentTarget], () =>
              act(`Publishing the ${res.one}`, () => workflowApi.publish(res, id), `Published the ${res.one}`),
            ).then(
              () => navigate(`#/${res.name}/${id}`),
              () => {},
            ),
        }),
        can('POST', `/${res.name}/publish/${id}`),
      ),
    );
    const discard = confirmDialog(
      `Discard this draft?${wf.published ? ` The published ${res.one} stays as it is.` : ''} This cannot be undone.`,
      'Discard draft',
      async () => {
        await act('Discarding the draft', () => workflowApi.discard(res, id), 'Discarded the draft');
        navigate(wf.published ? `#/${res.name}/${id}` : `#/${res.name}/drafts`);
      },
    );
    dialogs.push(discard);
    actions.push(
      guarded(
        h('button', { type: 'button', class: 'danger', text: 'Discard draft', onclick: () => discard.showModal() }),
        can('POST', `/${res.name}/draft/delete/${id}`),
      ),
    );
  }
  if (!onDraft && wf.published) {
    const takeBack = confirmDialog(
      `Unpublish this ${res.one}? It leaves the site${wf.draft ? '; its pending draft stays' : ' and becomes a draft'}.`,
      'Unpublish',
      async () => {
        await act(`Unpublishing the ${res.one}`, () => workflowApi.unpublish(res, id), `Unpublished the ${res.one}`);
        navigate(`#/${res.name}/${id}/draft`);
      },
    );
    dialogs.push(takeBack);
    actions.push(
      guarded(
        h('button', { type: 'button', class: 'danger', text: 'Unpublish', onclick: () => takeBack.showModal() }),
        can('POST', `/${res.name}/unpublish/${id}`),
      ),
    );
  }
  return h(
    'section',
    { class: 'workflow', 'aria-label': 'Workflow' },
    h('p', { class: 'wf-state' }, h('strong', { text: 'State: ' }), h('span', { id: 'wf-state', text: stateText(wf) })),
    h('p', { class: 'actions' }, actions),
    onDraft && wf.draft ? previewBlock(res, id, can('POST', `/${res.name}/preview/link`)) : null,
    scheduleForm(res, id, wf, onDraft && wf.draft, redraw, can('POST', `/${res.name}/schedule`)),
    dialogs,
  );
}
