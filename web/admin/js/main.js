import { call, description, onRefused, token, tryToken } from './api.js';
import { field, h } from './dom.js';
import { columnsOf, fieldsOf, fromLocalInput, imageSrc, resource, RESOURCES, titleOf, toLocalInput, ZERO_TIME } from './schema.js';
import { explorer } from './explorer.js';
import { chooseFromLibrary, mediaView } from './media.js';

const view = document.getElementById('view');
const statusEl = document.getElementById('status');
const nav = document.getElementById('nav');
const PAGE_SIZES = [10, 25, 50, 100];

// Every action says when it is working and how it ended.
const status = {
  work(text) { statusEl.className = 'working'; statusEl.textContent = `${text}…`; },
  done(text) { statusEl.className = 'done'; statusEl.textContent = text; },
  fail(text) { statusEl.className = 'failed'; statusEl.textContent = `Failed: ${text}`; },
};

async function act(working, fn, done) {
  status.work(working);
  try {
    const r = await fn();
    status.done(typeof done === 'function' ? done(r) : done);
    return r;
  } catch (e) {
    status.fail(e.message);
    throw e;
  }
}

// A load shows that it works, then gives the line back to what the last action said.
async function load(working, fn) {
  const before = [statusEl.className, statusEl.textContent];
  status.work(working);
  try {
    const r = await fn();
    [statusEl.className, statusEl.textContent] = before;
    return r;
  } catch (e) {
    status.fail(e.message);
    throw e;
  }
}

let signInMessage = '';
onRefused((message) => {
  token.clear();
  signInMessage = message;
  navigate('#/signin');
});

document.getElementById('sign-out').addEventListener('click', () => {
  token.clear();
  signInMessage = '';
  status.done('Signed out');
  navigate('#/signin');
});

// To `hash`, drawn again when it is already there.
function navigate(hash) {
  if (location.hash === hash) render();
  else location.hash = hash;
}

function show(...nodes) {
  view.replaceChildren(...nodes);
  const heading = view.querySelector('h1');
  if (heading) document.title = `${heading.textContent} · wren console`;
}

function signIn() {
  nav.hidden = true;
  const input = h('input', { type: 'password', autocomplete: 'off', spellcheck: 'false', required: true });
  const message = h('p', { id: 'signin-message', class: 'failed', role: 'alert', text: signInMessage });
  const form = h('form', {
    class: 'card',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const t = input.value.trim();
      if (!t) return;
      token.set(t);
      signInMessage = '';
      try {
        await act('Checking the token', tryToken, 'Signed in');
      } catch (e) {
        token.clear();
        message.textContent = e.message;
        input.focus();
        return;
      }
      navigate('#/');
    },
  },
  h('h1', { text: 'Sign in' }),
  field('Token', input, 'An editor\'s token. For development: build/wren-token -conf config/app.dev.yaml --id me'),
  message,
  h('button', { type: 'submit', text: 'Sign in' }));
  show(form);
  input.focus();
}

function home() {
  show(h('h1', { text: 'Content' }), h('ul', { class: 'home' },
    RESOURCES.map((r) => h('li', {}, h('a', { href: `#/${r.name}`, text: r.label }))),
    h('li', {}, h('a', { href: '#/explorer', text: 'API explorer' }))));
}

// Categories by id, for the article's category choice and its display.
async function categories() {
  const page = await call('GET', '/category/list', { query: { page: 1, size: 1000 } });
  return page.list || [];
}

function cell(f, value, cats) {
  if (value === undefined || value === null || value === ZERO_TIME) return '';
  if (f.role === 'category') {
    const c = cats.find((x) => x._id === value);
    return c ? c.name : value;
  }
  if (f.kind === 'flag') return value ? 'yes' : 'no';
  // In the editor's own time zone, as the forms show it.
  if (f.kind === 'time') return toLocalInput(value).replace('T', ' ') || String(value);
  return String(value);
}

async function list(res, params) {
  const doc = await description();
  const cols = columnsOf(doc, res);
  const page = Math.max(1, Number(params.get('page')) || 1);
  const size = PAGE_SIZES.includes(Number(params.get('size'))) ? Number(params.get('size')) : 10;
  const key = params.get('key') || '';
  const cid = params.get('cid') || '';
  const isArticle = res.name === 'article';
  const cats = isArticle ? await categories().catch(() => []) : [];

  const go = (changes) => {
    const p = new URLSearchParams({ page, size, key, cid, ...changes });
    for (const [k, v] of [...p]) if (!v) p.delete(k);
    location.hash = `#/${res.name}?${p}`;
  };

  const filter = { };
  if (cid) filter.cid = cid;
  if (key) filter.key = key;
  const path = key ? '/article/search' : `/${res.name}/list`;
  const query = { page, size };
  if (Object.keys(filter).length) query.query = JSON.stringify(filter);
  const result = await load(`Loading ${res.label.toLowerCase()}`, () => call('GET', path, { query }));

  const sizeSelect = h('select', { onchange: (e) => go({ size: e.target.value, page: 1 }) },
    PAGE_SIZES.map((n) => h('option', { value: String(n), text: String(n), selected: n === size })));
  const tools = [field('Page size', sizeSelect)];
  if (isArticle) {
    const keyInput = h('input', { type: 'search', value: key, name: 'key' });
    const catSelect = h('select', { name: 'cid' }, h('option', { value: '', text: 'All categories' }),
      cats.map((c) => h('option', { value: c._id, text: c.name, selected: c._id === cid })));
    tools.unshift(h('form', { class: 'search', role: 'search',
      onsubmit: (e) => { e.preventDefault(); go({ key: keyInput.value.trim(), cid: catSelect.value, page: 1 }); } },
    field('Title contains', keyInput), field('Category', catSelect), h('button', { type: 'submit', text: 'Search' })));
  }
  const items = result.list || [];
  const pages = Math.max(1, Math.ceil((result.total || 0) / size));
  const table = h('div', { class: 'scroll' }, h('table', {},
    h('caption', { text: `${res.label}: ${result.total} in all` }),
    h('thead', {}, h('tr', {}, cols.map((c) => h('th', { scope: 'col', text: c.key })))),
    h('tbody', {}, items.map((item) => h('tr', {}, cols.map((c, i) => {
      const text = cell(c, item[c.key], cats);
      return h('td', {}, i === 0 ? h('a', { href: `#/${res.name}/${item._id}`, text: text || item._id }) : text);
    }))))));
  const pager = h('nav', { class: 'pager', 'aria-label': 'Pages' },
    h('button', { type: 'button', text: 'Previous', disabled: page <= 1, onclick: () => go({ page: page - 1 }) }),
    h('span', { id: 'page-of', text: `Page ${page} of ${pages}` }),
    h('button', { type: 'button', text: 'Next', disabled: page >= pages, onclick: () => go({ page: page + 1 }) }));
  show(h('h1', { text: res.label }),
    h('p', {}, h('a', { class: 'button', href: `#/${res.name}/new`, text: `New ${res.one}` })),
    h('div', { class: 'tools' }, tools), table, pager);
}

function preview(html) {
  // A frame without scripts or same-origin rights: the article's markup never enters this page.
  const frame = h('iframe', { sandbox: '', title: 'Preview of the content', class: 'preview' });
  frame.srcdoc = `<!doctype html><meta charset="utf-8">${html || ''}`;
  return frame;
}

async function detail(res, id) {
  const doc = await description();
  const fields = fieldsOf(doc, res);
  const record = await load(`Loading the ${res.one}`, () => call('GET', `/${res.name}/detail/${id}`));
  const cats = fields.some((f) => f.role === 'category') ? await categories().catch(() => []) : [];
  const rows = fields.map((f) => {
    const v = record[f.key];
    let shown = cell(f, v, cats);
    if (f.role === 'image' && v) shown = h('span', {}, h('img', { src: imageSrc(v), alt: `${f.key} image`, class: 'thumb' }), h('br'), v);
    if (f.role === 'content') shown = preview(v);
    return [h('dt', { text: f.key }), h('dd', { 'data-field': f.key }, shown)];
  });
  const dialog = confirmDialog(`Delete this ${res.one}?`, async () => {
    await act(`Deleting the ${res.one}`, () => call('POST', `/${res.name}/delete/${id}`), `Deleted the ${res.one}`);
    location.hash = `#/${res.name}`;
  });
  show(h('h1', { text: titleOf(record) || res.one }),
    h('p', { class: 'actions' },
      h('a', { class: 'button', href: `#/${res.name}/${id}/edit`, text: 'Edit' }),
      h('button', { type: 'button', class: 'danger', text: 'Delete', onclick: () => dialog.showModal() }),
      h('a', { href: `#/${res.name}`, text: `Back to ${res.label.toLowerCase()}` })),
    h('dl', { class: 'record' }, rows), dialog);
}

function confirmDialog(question, onYes) {
  const yes = h('button', { type: 'button', class: 'danger', text: 'Delete' });
  // Cancel takes the focus: Enter on an opened confirmation deletes nothing.
  const no = h('button', { type: 'button', text: 'Cancel', autofocus: true, onclick: () => dialog.close() });
  const dialog = h('dialog', { 'aria-labelledby': 'confirm-q' },
    h('p', { id: 'confirm-q', text: `${question} This cannot be undone.` }), h('p', { class: 'actions' }, yes, no));
  yes.addEventListener('click', async () => {
    yes.disabled = true;
    try { await onYes(); dialog.close(); } catch { yes.disabled = false; }
  });
  return dialog;
}

function input(f, value, cats) {
  const name = f.key;
  switch (f.kind) {
    case 'flag': return h('input', { type: 'checkbox', name, checked: value === true });
    case 'integer': return h('input', { type: 'number', step: '1', name, value: value ?? '' });
    case 'number': return h('input', { type: 'number', step: 'any', name, value: value ?? '' });
    case 'time': return h('input', { type: 'datetime-local', step: '1', name, value: toLocalInput(value) });
    default: break;
  }
  if (f.role === 'category') {
    return h('select', { name }, h('option', { value: '', text: '(none)' }),
      cats.map((c) => h('option', { value: c._id, text: c.subName ? `${c.name} (${c.subName})` : c.name, selected: c._id === value })));
  }
  if (f.role === 'content') return h('textarea', { name, rows: '12', value: value ?? '' });
  return h('input', { type: 'text', name, value: value ?? '' });
}

// The value of a control as the record's field, or undefined to leave the field out.
function valueOf(f, el) {
  switch (f.kind) {
    case 'flag': return el.checked;
    case 'integer':
    case 'number': return el.value === '' ? undefined : Number(el.value);
    case 'time': return fromLocalInput(el.value);
    default: return el.value === '' && f.kind === 'id' ? undefined : el.value;
  }
}

function imageUpload(f, textInput) {
  const img = h('img', { alt: `${f.key} image`, class: 'thumb', hidden: !textInput.value });
  if (textInput.value) img.src = imageSrc(textInput.value);
  const file = h('input', { type: 'file', accept: 'image/png,image/jpeg,image/webp,image/gif', name: `${f.key}-upload` });
  file.addEventListener('change', async () => {
    if (!file.files.length) return;
    const form = new FormData();
    form.append('image', file.files[0]);
    try {
      const r = await act('Uploading the image', () => call('POST', '/upload/image', { form }), 'Uploaded the image');
      textInput.value = r.url;
      img.src = imageSrc(r.url);
      img.hidden = false;
    } catch { /* the status line says why */ }
  });
  textInput.addEventListener('change', () => { img.src = imageSrc(textInput.value); img.hidden = !textInput.value; });
  return [field(`Upload an image for ${f.key}`, file), ...chooseFromLibrary(textInput), img];
}

async function edit(res, id) {
  const doc = await description();
  const fields = fieldsOf(doc, res).filter((f) => f.key !== '_id');
  const record = id ? await load(`Loading the ${res.one}`, () => call('GET', `/${res.name}/detail/${id}`)) : {};
  const cats = fields.some((f) => f.role === 'category') ? await categories() : [];
  const controls = new Map();
  const blocks = fields.map((f) => {
    const el = input(f, record[f.key], cats);
    controls.set(f, el);
    const parts = [field(f.key, el)];
    if (f.role === 'image') parts.push(...imageUpload(f, el));
    if (f.role === 'content') {
      const frame = preview(el.value);
      el.addEventListener('input', () => { frame.srcdoc = `<!doctype html><meta charset="utf-8">${el.value}`; });
      parts.push(h('p', { class: 'label', text: 'Preview' }), frame);
    }
    return h('div', { class: `block kind-${f.kind}` }, parts);
  });
  const save = h('button', { type: 'submit', text: id ? 'Save' : `Create ${res.one}` });
  const form = h('form', {
    class: 'edit',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const body = id ? { _id: id } : {};
      for (const [f, el] of controls) {
        const v = valueOf(f, el);
        if (v !== undefined) body[f.key] = v;
      }
      save.disabled = true;
      try {
        const r = await act(id ? `Saving the ${res.one}` : `Creating the ${res.one}`,
          () => call('POST', `/${res.name}/${id ? 'update' : 'create'}`, { body }),
          id ? `Saved the ${res.one}` : `Created the ${res.one}`);
        location.hash = `#/${res.name}/${id || r}`;
      } catch {
        save.disabled = false;
      }
    },
  }, blocks, h('p', { class: 'actions' }, save, h('a', { href: id ? `#/${res.name}/${id}` : `#/${res.name}`, text: 'Cancel' })));
  show(h('h1', { text: id ? `Edit ${titleOf(record) || res.one}` : `New ${res.one}` }), form);
}

async function render() {
  const [path, q] = location.hash.replace(/^#/, '').split('?');
  const parts = path.split('/').filter(Boolean);
  if (!token.get() || parts[0] === 'signin') {
    if (token.get()) { location.hash = '#/'; return; }
    signIn();
    return;
  }
  nav.hidden = false;
  for (const a of nav.querySelectorAll('a')) {
    if (a.getAttribute('href') === `#/${parts[0] || ''}`) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  try {
    const res = resource(parts[0]);
    if (parts[0] === 'explorer') await explorer(show, act, load);
    else if (parts[0] === 'media') await mediaView(show, act, load, parts, q);
    else if (!res) home();
    else if (parts.length === 1) await list(res, new URLSearchParams(q));
    else if (parts[1] === 'new') await edit(res, null);
    else if (parts[2] === 'edit') await edit(res, parts[1]);
    else await detail(res, parts[1]);
    view.focus({ preventScroll: true });
  } catch (e) {
    if (e.code === 401) return;
    show(h('h1', { text: 'Something failed' }), h('p', { class: 'failed', text: e.message }));
    status.fail(e.message);
  }
}

window.addEventListener('hashchange', render);
render();
