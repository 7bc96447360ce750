// What the content views share: the categories, a field's value as text, a preview frame,
// a record's fields as a description list.
import { call } from './api.js';
import { h } from './dom.js';
import { imageSrc, toLocalInput, ZERO_TIME } from './schema.js';

// Categories by id, for the article's category choice and its display.
export async function categories() {
  const page = await call('GET', '/category/list', { query: { page: 1, size: 1000 } });
  return page.list || [];
}

export function cell(f, value, cats) {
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

export function preview(html) {
  // A frame without scripts or same-origin rights: the article's markup never enters this page.
  const frame = h('iframe', { sandbox: '', title: 'Preview of the content', class: 'preview' });
  frame.srcdoc = `<!doctype html><meta charset="utf-8">${html || ''}`;
  return frame;
}

// The fields of a record as the terms of a description list, each shown as its kind asks.
export function recordRows(fields, record, cats) {
  return fields.map((f) => {
    const v = record[f.key];
    let shown = cell(f, v, cats);
    if (f.role === 'image' && v)
      shown = h('span', {}, h('img', { src: imageSrc(v), alt: f.label, class: 'thumb' }), h('br'), v);
    if (f.role === 'content') shown = preview(v);
    return [h('dt', { text: f.label }), h('dd', { 'data-field': f.key }, shown)];
  });
}
