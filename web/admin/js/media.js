// The media library: a grid of the stored uploads, uploads with progress, a record's
// details (dimensions, alternative text, focal point, delete), and the picker that puts a
// library image into a cover field.
import { call, token, ApiError } from './api.js';
import { field, h } from './dom.js';
import { imageSrc } from './schema.js';

const PAGE_SIZE = 24;
const FILTERS = [
  ['', 'Everything'],
  ['image', 'Images'],
  ['application', 'Documents'],
  ['text', 'Text'],
];

// The narrowest version of an image (WebP first), else the original: what a thumbnail loads.
function thumbOf(rec) {
  const ds = rec.derivatives || [];
  const d = ds.find((x) => x.type === 'image/webp') || ds[0];
  return imageSrc(d ? d.url : rec.url);
}

// To `hash`, drawn again when it is already there.
function goTo(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent('hashchange'));
  else location.hash = hash;
}

function nameOf(rec) {
  return rec.path.split('/').pop();
}

function sizeText(bytes) {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MiB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KiB`;
  return `${bytes} bytes`;
}

// An upload through XMLHttpRequest, whose upload events give the progress fetch does not.
function sendWithProgress(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', 'application/json');
    const t = token.get();
    if (t) xhr.setRequestHeader('Authorization', `Bearer ${t}`);
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    });
    xhr.addEventListener('error', () => reject(new ApiError('The service did not answer', 0)));
    xhr.addEventListener('load', () => {
      let env;
      try {
        env = JSON.parse(xhr.responseText);
      } catch {
        reject(new ApiError(`HTTP ${xhr.status}: the answer is not JSON`, xhr.status));
        return;
      }
      if (env.errorNo === 200) resolve(env.result);
      else reject(new ApiError(env.errorDesc || `HTTP ${xhr.status}, errorNo ${env.errorNo}`, env.errorNo));
    });
    xhr.send(form);
  });
}

// A file picker and a progress bar: images go to the image upload, other files to the file upload.
function uploader(act, onDone) {
  const file = h('input', { type: 'file', name: 'media-upload' });
  const bar = h('progress', { max: '100', value: '0', hidden: true, 'aria-label': 'Upload progress' });
  file.addEventListener('change', async () => {
    if (!file.files.length) return;
    const f = file.files[0];
    const image = /^image\/(png|jpeg|webp|gif)$/.test(f.type);
    const form = new FormData();
    form.append(image ? 'image' : 'file', f);
    bar.hidden = false;
    bar.value = 0;
    try {
      await act(
        `Uploading ${f.name}`,
        () =>
          sendWithProgress(image ? '/upload/image' : '/upload/file', form, (done, total) => {
            bar.value = Math.round((100 * done) / total);
          }),
        `Uploaded ${f.name}`,
      );
      file.value = '';
      onDone();
    } catch {
      /* the status line says why */
    } finally {
      bar.hidden = true;
    }
  });
  return h('div', { class: 'media-upload' }, field('Upload to the library', file), bar);
}

function grid(records, onPick) {
  return h(
    'ul',
    { class: 'media-grid' },
    records.map((rec) =>
      h(
        'li',
        {},
        h(
          'button',
          { type: 'button', class: 'media-tile', title: nameOf(rec), onclick: () => onPick(rec) },
          rec.width
            ? h('img', { src: thumbOf(rec), alt: rec.alt || nameOf(rec), loading: 'lazy' })
            : h('span', { class: 'media-file', text: rec.type }),
          h('span', { class: 'media-name', text: nameOf(rec) }),
        ),
      ),
    ),
  );
}

async function libraryPage(show, load, params) {
  const page = Math.max(1, Number(params.get('page')) || 1);
  const type = params.get('type') || '';
  const go = (changes) => {
    const p = new URLSearchParams({ page, type, ...changes });
    for (const [k, v] of [...p]) if (!v || (k === 'page' && v === '1')) p.delete(k);
    goTo(`#/media${[...p].length ? `?${p}` : ''}`);
  };
  const result = await load('Loading the media library', () =>
    call('GET', '/media/list', { query: { page, size: PAGE_SIZE, type } }),
  );
  const pages = Math.max(1, Math.ceil((result.total || 0) / PAGE_SIZE));
  const filter = h(
    'select',
    { onchange: (e) => go({ type: e.target.value, page: 1 }) },
    FILTERS.map(([v, label]) => h('option', { value: v, text: label, selected: v === type })),
  );
  show(
    h('h1', { text: 'Media library' }),
    h(
      'div',
      { class: 'tools' },
      uploader(actOf(show), () => go({ page: 1 })),
      field('Show', filter),
    ),
    h('p', { class: 'muted', id: 'media-count', text: `${result.total} in all` }),
    grid(result.list || [], (rec) => {
      location.hash = `#/media/${rec._id}`;
    }),
    h(
      'nav',
      { class: 'pager', 'aria-label': 'Pages' },
      h('button', { type: 'button', text: 'Previous', disabled: page <= 1, onclick: () => go({ page: page - 1 }) }),
      h('span', { text: `Page ${page} of ${pages}` }),
      h('button', { type: 'button', text: 'Next', disabled: page >= pages, onclick: () => go({ page: page + 1 }) }),
    ),
  );
}

// The act of the console, kept for the uploader of the library page.
let currentAct = null;
function actOf() {
  return currentAct;
}

async function details(show, act, load, id) {
  const rec = await load('Loading the record', () => call('GET', `/media/detail/${id}`));
  const rows = [
    ['Type', rec.type],
    ['Size', sizeText(rec.bytes)],
    ['Uploaded', rec.createTime],
    ['By', rec.uploader || '(open upload)'],
  ];
  if (rec.width) rows.unshift(['Dimensions', `${rec.width} × ${rec.height}`]);
  const alt = h('input', { type: 'text', name: 'alt', value: rec.alt || '' });
  const fx = h('input', {
    type: 'number',
    name: 'focal-x',
    min: '0',
    max: '1',
    step: '0.01',
    value: rec.focal ? rec.focal.x : 0.5,
  });
  const fy = h('input', {
    type: 'number',
    name: 'focal-y',
    min: '0',
    max: '1',
    step: '0.01',
    value: rec.focal ? rec.focal.y : 0.5,
  });
  const marker = h('span', { class: 'focal-marker', 'aria-hidden': 'true' });
  const place = () => {
    marker.style.left = `${Number(fx.value) * 100}%`;
    marker.style.top = `${Number(fy.value) * 100}%`;
  };
  let picture = null;
  if (rec.width) {
    const ds = (rec.derivatives || []).filter((d) => d.type === 'image/webp' && d.width <= 800);
    const img = h('img', { src: imageSrc((ds[ds.length - 1] || rec).url), alt: rec.alt || nameOf(rec) });
    // A click on the picture puts the focal point there.
    img.addEventListener('click', (e) => {
      const r = img.getBoundingClientRect();
      fx.value = ((e.clientX - r.left) / r.width).toFixed(2);
      fy.value = ((e.clientY - r.top) / r.height).toFixed(2);
      place();
    });
    fx.addEventListener('input', place);
    fy.addEventListener('input', place);
    picture = h('div', { class: 'focal-frame' }, img, marker);
    place();
  }
  const save = h('button', { type: 'submit', text: 'Save' });
  const form = h(
    'form',
    {
      class: 'edit',
      onsubmit: async (ev) => {
        ev.preventDefault();
        const body = { _id: rec._id, alt: alt.value };
        if (rec.width) body.focal = { x: Number(fx.value), y: Number(fy.value) };
        save.disabled = true;
        try {
          await act('Saving the description', () => call('POST', '/media/update', { body }), 'Saved the description');
        } catch {
          /* shown */
        }
        save.disabled = false;
      },
    },
    field('Alternative text', alt, 'What the image shows, for readers who cannot see it'),
    rec.width ? h('div', { class: 'actions' }, field('Focal point x', fx), field('Focal point y', fy)) : null,
    h('p', { class: 'actions' }, save),
  );
  const yes = h('button', { type: 'button', class: 'danger', text: 'Delete' });
  const dialog = h(
    'dialog',
    { 'aria-labelledby': 'media-confirm' },
    h('p', { id: 'media-confirm', text: `Delete ${nameOf(rec)} and its versions? This cannot be undone.` }),
    h(
      'p',
      { class: 'actions' },
      yes,
      h('button', { type: 'button', text: 'Cancel', autofocus: true, onclick: () => dialog.close() }),
    ),
  );
  yes.addEventListener('click', async () => {
    dialog.close();
    try {
      await act(`Deleting ${nameOf(rec)}`, () => call('POST', `/media/delete/${rec._id}`), `Deleted ${nameOf(rec)}`);
      location.hash = '#/media';
    } catch {
      /* the status line names what still uses it */
    }
  });
  show(
    h('h1', { text: nameOf(rec) }),
    h(
      'p',
      { class: 'actions' },
      h('button', { type: 'button', class: 'danger', text: 'Delete', onclick: () => dialog.showModal() }),
      h('a', { href: '#/media', text: 'Back to the library' }),
    ),
    picture,
    h(
      'dl',
      { class: 'record' },
      rows.map(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]),
      h('dt', { text: 'Address' }),
      h('dd', {}, h('a', { href: imageSrc(rec.url), text: rec.url })),
      (rec.derivatives || []).length
        ? [
            h('dt', { text: 'Versions' }),
            h(
              'dd',
              {},
              h(
                'ul',
                { class: 'media-versions' },
                rec.derivatives.map((d) =>
                  h(
                    'li',
                    {},
                    h('a', { href: imageSrc(d.url), text: `${d.width} × ${d.height} ${d.type.replace('image/', '')}` }),
                    ` ${sizeText(d.bytes)}`,
                  ),
                ),
              ),
            ),
          ]
        : null,
    ),
    form,
    dialog,
  );
}

// #/media and #/media/ID.
export async function mediaView(show, act, load, parts, query) {
  currentAct = act;
  if (parts[1]) await details(show, act, load, parts[1]);
  else await libraryPage(show, load, new URLSearchParams(query));
}

// "Choose from library" beside an image field: a dialog of the library's images; the one
// picked becomes the field's address.
export function chooseFromLibrary(textInput, onChosen) {
  const list = h('div', { class: 'media-picker-list' });
  const dialog = h(
    'dialog',
    { class: 'media-picker', 'aria-label': 'Choose from the library' },
    h('h2', { text: 'Choose from the library' }),
    list,
    h('p', { class: 'actions' }, h('button', { type: 'button', text: 'Cancel', onclick: () => dialog.close() })),
  );
  const open = async () => {
    list.replaceChildren(h('p', { text: 'Loading…' }));
    dialog.showModal();
    try {
      const page = await call('GET', '/media/list', { query: { page: 1, size: 48, type: 'image' } });
      const records = page.list || [];
      list.replaceChildren(
        records.length
          ? grid(records, (rec) => {
              textInput.value = rec.url;
              textInput.dispatchEvent(new Event('change'));
              dialog.close();
              if (onChosen) onChosen(rec);
            })
          : h('p', { text: 'The library has no images yet.' }),
      );
    } catch (e) {
      list.replaceChildren(h('p', { class: 'failed', text: e.message }));
    }
  };
  return [h('button', { type: 'button', class: 'secondary', text: 'Choose from library', onclick: open }), dialog];
}
