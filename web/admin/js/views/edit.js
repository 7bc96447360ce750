// The form of a new record or of an edit, one control per field by the field's type.
import { call, description } from '../api.js';
import { field, h } from '../dom.js';
import { categories, cell, preview } from '../content.js';
import { fieldsOf, fromLocalInput, imageSrc, titleOf, toLocalInput } from '../schema.js';
import { chooseFromLibrary } from '../media.js';
import { requiredFilled } from '../required.js';
import { act, status } from '../status.js';

function input(f, value, cats) {
  const name = f.key;
  switch (f.kind) {
    case 'flag':
      return h('input', { type: 'checkbox', name, checked: value === true });
    case 'integer':
      return h('input', { type: 'number', step: '1', name, value: value ?? '' });
    case 'number':
      return h('input', { type: 'number', step: 'any', name, value: value ?? '' });
    case 'time':
      return h('input', { type: 'datetime-local', step: '1', name, value: toLocalInput(value) });
    default:
      break;
  }
  if (f.role === 'category') {
    return h(
      'select',
      { name },
      h('option', { value: '', text: '(none)' }),
      cats.map((c) =>
        h('option', { value: c._id, text: c.subName ? `${c.name} (${c.subName})` : c.name, selected: c._id === value }),
      ),
    );
  }
  if (f.role === 'content') return h('textarea', { name, rows: '12', value: value ?? '' });
  return h('input', { type: 'text', name, value: value ?? '', required: f.required });
}

// The value of a control as the record's field, or undefined to leave the field out.
function valueOf(f, el) {
  switch (f.kind) {
    case 'flag':
      return el.checked;
    case 'integer':
    case 'number':
      return el.value === '' ? undefined : Number(el.value);
    case 'time':
      return fromLocalInput(el.value);
    default:
      return el.value === '' && f.kind === 'id' ? undefined : el.value;
  }
}

function imageUpload(f, textInput) {
  const img = h('img', { alt: f.label, class: 'thumb', hidden: !textInput.value });
  if (textInput.value) img.src = imageSrc(textInput.value);
  const file = h('input', {
    type: 'file',
    accept: 'image/png,image/jpeg,image/webp,image/gif',
    name: `${f.key}-upload`,
  });
  file.addEventListener('change', async () => {
    if (!file.files.length) return;
    const form = new FormData();
    form.append('image', file.files[0]);
    try {
      const r = await act('Uploading the image', () => call('POST', '/upload/image', { form }), 'Uploaded the image');
      textInput.value = r.url;
      img.src = imageSrc(r.url);
      img.hidden = false;
    } catch {
      /* the status line says why */
    }
  });
  textInput.addEventListener('change', () => {
    img.src = imageSrc(textInput.value);
    img.hidden = !textInput.value;
  });
  return [field(`Upload ${f.label.toLowerCase()}`, file), ...chooseFromLibrary(textInput), img];
}

export async function edit({ load, show }, { res, id }) {
  const doc = await description();
  // A new record has no times yet: the service sets them.
  const fields = fieldsOf(doc, res).filter((f) => f.key !== '_id' && (id || !f.readOnly));
  const record = id ? await load(`Loading the ${res.one}`, () => call('GET', `/${res.name}/detail/${id}`)) : {};
  const cats = fields.some((f) => f.role === 'category') ? await categories() : [];
  const controls = new Map();
  const blocks = fields.map((f) => {
    if (f.readOnly) {
      const shown = h('input', { type: 'text', name: f.key, readonly: true, value: cell(f, record[f.key], cats) });
      return h('div', { class: `block kind-${f.kind}` }, field(f.label, shown));
    }
    const el = input(f, record[f.key], cats);
    controls.set(f, el);
    const parts = [field(f.label, el)];
    if (f.role === 'image') parts.push(...imageUpload(f, el));
    if (f.role === 'content') {
      const frame = preview(el.value);
      el.addEventListener('input', () => {
        frame.srcdoc = `<!doctype html><meta charset="utf-8">${el.value}`;
      });
      parts.push(h('p', { class: 'label', text: 'Preview' }), frame);
    }
    return h('div', { class: `block kind-${f.kind}` }, parts);
  });
  const save = h('button', { type: 'submit', text: id ? 'Save' : `Create ${res.one}` });
  const form = h(
    'form',
    {
      class: 'edit',
      // The required fields are told beside them, in words, instead of by the browser's bubble.
      novalidate: true,
      onsubmit: async (ev) => {
        ev.preventDefault();
        const missing = requiredFilled(controls);
        if (missing.length) {
          status.fail(missing.map((f) => `${f.label} is required.`).join(' '), false);
          return;
        }
        const body = id ? { _id: id } : {};
        for (const [f, el] of controls) {
          const v = valueOf(f, el);
          if (v !== undefined) body[f.key] = v;
        }
        save.disabled = true;
        try {
          const r = await act(
            id ? `Saving the ${res.one}` : `Creating the ${res.one}`,
            () => call('POST', `/${res.name}/${id ? 'update' : 'create'}`, { body }),
            id ? `Saved the ${res.one}` : `Created the ${res.one}`,
          );
          location.hash = `#/${res.name}/${id || r}`;
        } catch {
          save.disabled = false;
        }
      },
    },
    blocks,
    h('p', { class: 'actions' }, save, h('a', { href: id ? `#/${res.name}/${id}` : `#/${res.name}`, text: 'Cancel' })),
  );
  show(h('h1', { text: id ? `Edit ${titleOf(record) || res.one}` : `New ${res.one}` }), form);
}
