// The service's messages for an editor who reads English: its own Chinese texts keep their
// wording with English beside them, and a refused token says what is wrong with it.

// By the start of the service's text (some go on with a detail).
const ENGLISH = [
  ['id错误', 'not a valid id'],
  ['未找到该数据', 'no such record'],
  ['未找到该草稿', 'no such draft'],
  ['没有草稿，不能定时发布', 'there is no draft to publish at a time'],
  ['时间格式错误', 'a time must be RFC 3339 text'],
  ['下线时间须晚于发布时间', 'the unpublish time must come after the publish time'],
  ['ttl 须为正整数秒', 'the lifetime must be a whole number of seconds'],
  ['预览链接无效', 'this preview link is not valid'],
  ['预览链接已过期', 'this preview link has expired'],
  ['预览的草稿已不存在', 'the draft of this preview link is gone'],
  ['系统异常', 'a fault in the service'],
  ['您没有权限', 'no permission for this'],
  ['参数解析错误', 'the request could not be read'],
  ['查询字符不正确', 'the search text is not valid'],
  ['只支持jpg/jpeg/png图片上传', 'only JPEG and PNG images can be uploaded'],
  ['最大支持单文件上传大小为50M', 'a file may be at most 50 MB'],
  ['上传文件的key不能为空', 'the upload needs a key'],
  ['请求过于频繁，请稍后再试', 'too many requests: try again shortly'],
  ['Idempotency-Key 格式错误', 'the Idempotency-Key must be 1 to 255 visible ASCII characters'],
  ['Idempotency-Key 暂时无法登记', 'the Idempotency-Key could not be recorded: try again shortly'],
  ['Idempotency-Key 已用于另一个请求', 'this Idempotency-Key was used for another request'],
  ['相同 Idempotency-Key 的请求正在处理', 'a request with this Idempotency-Key is running: try again shortly'],
  ['该修订没有可恢复的记录', 'this revision names no record to restore'],
];

// Any other Chinese text is shown as it came.
export function withEnglish(text) {
  const known = ENGLISH.find(([start]) => text.startsWith(start));
  return known ? `${text} (${known[1]})` : text;
}

// By the token check's own words.
const REFUSALS = [
  [/signature is invalid/, "This token is not signed with this service's key"],
  [/expired/i, 'This token has expired: make a new one'],
  [/used before issued|not valid yet/, 'This token is not valid yet'],
  [/segments|base64|not a JSON object/, 'This is not a whole token: paste all of it'],
  [/signing method|signing algorithm/, "This token is signed another way than the service's tokens"],
];

// Why the service refused a token, in the console's words, its own in brackets.
export function explainRefusal(message) {
  const known = REFUSALS.find(([pattern]) => pattern.test(message));
  return `${known ? known[1] : 'The service refused this token'} (${message}).`;
}
