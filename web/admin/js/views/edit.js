// The form of a new record, of an edit or of a draft, one control per field by the field's type.
import { call, description } from '../api.js';
import { guarded, rights } from '../rights.js';
import { field, h } from '../dom.js';
import { categories, cell, preview } from '../content.js';
import { fieldsOf, fromLocalInput, imageSrc, titleOf, toLocalInput } from '../schema.js';
import { chooseFromLibrary } from '../media.js';
import { requiredFilled } from '../required.js';
import { act, status } from '../status.js';
import { workflowApi } from '../workflow.js';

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

function imageUpload(f, textInput, allowed) {
  const img = h('img', { alt: f.label, class: 'thumb', hidden: !textInput.value });
  if (textInput.value) img.src = imageSrc(textInput.value);
  const file = h('input', {
    type: 'file',
    accept: 'image/png,image/jpeg,image/webp,image/gif',
    name: `${f.key}-upload`,
  });
  file.disabled = !allowed.allowed;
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
  const why = allowed.allowed ? undefined : `(${allowed.reason})`;
  return [field(`Upload ${f.label.toLowerCase()}`, file, why), ...chooseFromLibrary(textInput), img];
}

// What the form's buttons do with the record: the public write of today, or a draft (a new
// record's, or a working copy beside the published one), and on a draft's form the draft
// saved and published at once. Each gives the record's id; `to` is the page it leads to.
function savesOf(res, id, draft, hasDraft) {
  const one = res.one;
  const saveDraft = {
    text: draft ? 'Save draft' : 'Save as draft',
    working: 'Saving the draft',
    done: 'Saved the draft',
    run: (body) => workflowApi.save(res, body),
    to: (r) => `#/${res.name}/${r}/draft`,
    needs: [['POST', `/${res.name}/draft/save`]],
  };
  if (draft) {
    const publish = {
      text: 'Save and publish',
      working: `Publishing the ${one}`,
      done: `Published the ${one}`,
      run: async (body) => {
        const r = await workflowApi.save(res, body);
        await workflowApi.publish(res, r);
        return r;
      },
      to: (r) => `#/${res.name}/${r}`,
      needs: [
        ['POST', `/${res.name}/draft/save`],
        ['POST', `/${res.name}/publish/${id}`],
      ],
    };
    return [saveDraft, publish];
  }
  const write = {
    text: id ? 'Save' : `Create ${one}`,
    working: id ? `Saving the ${one}` : `Creating the ${one}`,
    done: id ? `Saved the ${one}` : `Created the ${one}`,
    run: async (body) => {
      const r = await call('POST', `/${res.name}/${id ? 'update' : 'create'}`, { body });
      return id || r;
    },
    to: (r) => `#/${res.name}/${r}`,
    needs: [['POST', `/${res.name}/${id ? 'update' : 'create'}`]],
  };
  // A working copy saved over a pending draft would lose that draft's changes.
  return hasDraft ? [write] : [write, saveDraft];
}

// Whether a published record has a pending draft; a state that cannot be read offers no
// working copy (the form says why).
async function pendingDraft(res, id) {
  try {
    return { has: (await workflowApi.state(res, id)).draft === true };
  } catch (e) {
    if (e.code === 401) throw e;
    return { has: true, failed: e.message };
  }
}

export async function edit({ load, show }, { res, id, draft = false }) {
  const doc = await description();
  // A new record has no times yet: the service sets them.
  const fields = fieldsOf(doc, res).filter((f) => f.key !== '_id' && (id || !f.readOnly));
  const from = draft ? `/${res.name}/draft/detail/${id}` : `/${res.name}/detail/${id}`;
  const record = id ? await load(draft ? 'Loading the draft' : `Loading the ${res.one}`, () => call('GET', from)) : {};
  const pending = id && !draft ? await pendingDraft(res, id) : { has: false };
  const cats = fields.some((f) => f.role === 'category') ? await categories() : [];
  const can = await rights();
  const controls = new Map();
  const blocks = fields.map((f) => {
    if (f.readOnly) {
      const shown = h('input', { type: 'text', name: f.key, readonly: true, value: cell(f, record[f.key], cats) });
      return h('div', { class: `block kind-${f.kind}` }, field(f.label, shown));
    }
    const el = input(f, record[f.key], cats);
    controls.set(f, el);
    const parts = [field(f.label, el)];
    if (f.role === 'image') parts.push(...imageUpload(f, el, can('POST', '/upload/image')));
    if (f.role === 'content') {
      const frame = preview(el.value);
      el.addEventListener('input', () => {
        frame.srcdoc = `<!doctype html><meta charset="utf-8">${el.value}`;
      });
      parts.push(h('p', { class: 'label', text: 'Preview' }), frame);
    }
    return h('div', { class: `block kind-${f.kind}` }, parts);
  });
  const saves = savesOf(res, id, draft, pending.has);
  const buttons = saves.map((s, i) =>
    h('button', { type: 'submit', text: s.text, value: String(i), class: i ? 'secondary' : undefined }),
  );
  // A save the token's scope does not allow is shown disabled, with the scope it needs.
  const verdictOf = (save) =>
    save.needs.map(([method, path]) => can(method, path)).find((v) => !v.allowed) || { allowed: true, reason: '' };
  const shownButtons = buttons.map((b, i) => guarded(b, verdictOf(saves[i])));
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
        // Enter in a field submits with the first button.
        const chosen = saves[Number(ev.submitter?.value) || 0];
        const body = id ? { _id: id } : {};
        for (const [f, el] of controls) {
          const v = valueOf(f, el);
          if (v !== undefined) body[f.key] = v;
        }
        for (const b of buttons) b.disabled = true;
        try {
          const r = await act(chosen.working, () => chosen.run(body), chosen.done);
          location.hash = chosen.to(r);
        } catch {
          for (const b of buttons) b.disabled = false;
        }
      },
    },
    blocks,
    h(
      'p',
      { class: 'actions' },
      shownButtons,
      h('a', { href: id ? `#/${res.name}/${id}${draft ? '/draft' : ''}` : `#/${res.name}`, text: 'Cancel' }),
    ),
  );
  let note = null;
  if (pending.failed) {
    note = h('p', { class: 'failed', text: `No draft can be saved from here: ${pending.failed}` });
  } else if (pending.has) {
    note = h(
      'p',
      { class: 'note' },
      `This ${res.one} has a pending draft: "Save" changes the published ${res.one} now. `,
      h('a', { href: `#/${res.name}/${id}/draft/edit`, text: 'Edit the draft instead' }),
    );
  }
  const title = titleOf(record) || res.one;
  show(h('h1', { text: draft ? `Edit draft: ${title}` : id ? `Edit ${title}` : `New ${res.one}` }), note, form);
}
