// The records as /openapi.json describes them: the fields of each, and the input each takes.
// A field added to a record shows up in the forms with the input its type asks for; the
// only names the console knows are in ROLES and REQUIRED below.
export const RESOURCES = [
  { name: 'category', schema: 'Category', label: 'Categories', one: 'category' },
  { name: 'article', schema: 'Article', label: 'Articles', one: 'article' },
  { name: 'banner', schema: 'Banner', label: 'Banners', one: 'banner' },
  { name: 'report', schema: 'Report', label: 'Reports', one: 'report' },
];

// Fields whose meaning their type does not say.
const ROLES = {
  cid: 'category', // an article's category: a choice from the category list
  cover: 'image', // an image address: upload through /upload/image, shown as the image
  content: 'content', // an article's body: text with a preview
};

// The field each record cannot do without: what names it in lists and headings. The
// service stores a record without it, so the forms ask for it before a save.
const REQUIRED = {
  category: ['name'],
  article: ['title'],
  banner: ['name'],
  report: ['projectName'],
};

// What an editor reads for a field; a field not named here gets its name in words
// ("projectName": "Project name").
const LABELS = {
  _id: 'Id',
  aid: 'Article id',
  amount: 'Amount',
  cid: 'Category',
  companyName: 'Company',
  content: 'Content',
  cover: 'Cover image',
  createTime: 'Created',
  isHome: 'On the home page',
  name: 'Name',
  pid: 'Parent category',
  projectName: 'Project',
  reason: 'Reason',
  sort: 'Order',
  stage: 'Stage',
  status: 'Status',
  subName: 'Subtitle',
  summary: 'Summary',
  title: 'Title',
  type: 'Type',
  updateTime: 'Updated',
  url: 'Link',
};

// Fields the service keeps itself: shown, never sent.
const READ_ONLY = new Set(['createTime', 'updateTime']);

export function labelOf(key) {
  if (LABELS[key]) return LABELS[key];
  const words = key.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The first of these that a record has names it in lists and headings.
const TITLES = ['title', 'name', 'projectName'];

export const ZERO_TIME = '0001-01-01T00:00:00Z';

function kindOf(prop) {
  if (prop.$ref && prop.$ref.endsWith('/ObjectId')) return 'id';
  const types = [].concat(prop.type || []);
  if (types.includes('boolean')) return 'flag';
  if (types.includes('integer')) return 'integer';
  if (types.includes('number')) return 'number';
  if (prop.format === 'date-time') return 'time';
  return 'text';
}

export function resource(name) {
  return RESOURCES.find((r) => r.name === name);
}

// The fields of a record: [{key, kind, label, readOnly, required, role}], in the description's order.
export function fieldsOf(doc, res) {
  const s = doc.components?.schemas?.[res.schema];
  if (!s) throw new Error(`/openapi.json describes no ${res.schema}`);
  return Object.entries(s.properties || {}).map(([key, prop]) => ({
    key,
    kind: kindOf(prop),
    label: labelOf(key),
    readOnly: READ_ONLY.has(key),
    required: (REQUIRED[res.name] || []).includes(key),
    role: res.name === 'article' || key !== 'cid' ? ROLES[key] : undefined,
  }));
}

// The columns of a list: the title first, then the short fields of a list item.
export function columnsOf(doc, res) {
  const item = doc.components?.schemas?.[`${res.schema}Item`];
  const keys = Object.keys(item?.properties || {});
  const fields = fieldsOf(doc, res).filter((f) => keys.includes(f.key) && f.key !== '_id' && f.role !== 'content');
  const title = fields.find((f) => TITLES.includes(f.key));
  const rest = fields.filter((f) => f !== title && f.role !== 'image' && !['createTime'].includes(f.key));
  return [title, ...rest].filter(Boolean).slice(0, 5);
}

export function titleOf(record) {
  for (const k of TITLES) if (record && record[k]) return String(record[k]);
  return record && record._id ? record._id : '';
}

// Where to show a stored image: whatever base address it was stored under, an image of
// the service's store is served at /asset/images/, which the page's content policy allows;
// any other address is shown as it is.
export function imageSrc(value) {
  if (!value) return '';
  try {
    const u = new URL(value, location.origin);
    const m = u.pathname.match(/\/images\/([^/]+)$/);
    return m ? `/asset/images/${m[1]}` : u.href;
  } catch {
    return '';
  }
}

// An RFC 3339 time as the value of a datetime-local input (local time), or '' for none.
export function toLocalInput(text) {
  if (!text || text === ZERO_TIME) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function fromLocalInput(value) {
  if (!value) return undefined;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString();
}
