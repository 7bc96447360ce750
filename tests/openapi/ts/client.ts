// What a client's author writes against the generated types, compiled with tsc --strict:
// each answer narrows on errorNo without a cast, the upload takes a Blob under its part's
// name, and the answers beside the envelope (304, 413, 429, 409) are typed with their headers.
import createClient from "openapi-fetch";
import type { components, paths } from "./generated/api";

type Failure = components["schemas"]["Failure"];

const client = createClient<paths>({ baseUrl: "http://127.0.0.1:8080" });

// The first page's titles, or the failure's message.
export async function titles(): Promise<string[] | Failure> {
  const { data } = await client.GET("/article/list", { params: { query: { page: 1, size: 5 } } });
  if (data === undefined) return [];
  if (data.errorNo !== 200) return data; // a Failure: errorNo is one of its codes
  const page: components["schemas"]["ArticlePage"] = data.result;
  return page.list.map((a) => a.title ?? "");
}

// A conditional GET: the tag kept from the last answer, and 304 when nothing changed.
export async function category(id: string, tag: string | undefined): Promise<"unchanged" | string> {
  const { data, response } = await client.GET("/category/detail/{id}", {
    params: { path: { id }, header: tag === undefined ? {} : { "If-None-Match": tag } },
  });
  if (response.status === 304) return "unchanged";
  if (data === undefined || data.errorNo !== 200) return "";
  const record: components["schemas"]["Category"] = data.result;
  return `${record.name ?? ""} ${response.headers.get("ETag") ?? ""}`;
}

// A retried write: the same Idempotency-Key; the new id on success.
export async function create(token: string, key: string): Promise<string | undefined> {
  const { data, error, response } = await client.POST("/category/create", {
    params: { header: { "Idempotency-Key": key } },
    headers: { Authorization: `Bearer ${token}` },
    body: { name: "活动", subName: "Events", type: "events", sort: 4 },
  });
  if (response.status === 409) return `again in ${response.headers.get("Retry-After") ?? "1"} s`;
  if (error !== undefined) return typeof error === "string" ? error : error.errorDesc;
  if (data.errorNo === 401) return undefined; // a refused token
  if (data.errorNo !== 200) return data.errorDesc;
  const id: components["schemas"]["ObjectId"] = data.result;
  return id;
}

// An image as a Blob under the form's part name "image".
export async function upload(token: string, image: Blob): Promise<string> {
  const { data } = await client.POST("/upload/image", {
    headers: { Authorization: `Bearer ${token}` },
    body: { image },
    bodySerializer(body) {
      const form = new FormData();
      form.append("image", body.image, "picture.png");
      return form;
    },
  });
  if (data === undefined || data.errorNo !== 200) return "";
  return data.result.url ?? "";
}

// An open write beyond the address's allowance: 429, with the wait in Retry-After.
export async function report(name: string): Promise<number> {
  const { data, error, response } = await client.POST("/report/create", { body: { projectName: name } });
  if (response.status === 429 && error !== undefined && typeof error !== "string") {
    const limited: Failure = error;
    return limited.errorNo === 429 ? Number(response.headers.get("Retry-After") ?? "60") : -1;
  }
  return data !== undefined && data.errorNo === 200 ? 0 : -1;
}
