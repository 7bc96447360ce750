// What the content views share: the categories, a field's value as text, a preview frame.
import { call } from './api.js';
import { h } from './dom.js';
import { toLocalInput, ZERO_TIME } from './schema.js';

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
