// The client's types from the service's description: openapi-typescript, with the binary
// parts of the upload forms as Blob (what a browser's File or fetch's Blob is).
//   node generate.mjs OPENAPI_JSON OUT_DTS
import fs from "node:fs";
import openapiTS, { astToString } from "openapi-typescript";
import ts from "typescript";

const [input, output] = process.argv.slice(2);
const BLOB = ts.factory.createTypeReferenceNode(ts.factory.createIdentifier("Blob"));
const ast = await openapiTS(JSON.parse(fs.readFileSync(input, "utf8")), {
  transform(schema) {
    if (schema.format === "binary") return BLOB;
    return undefined;
  },
});
fs.mkdirSync(new URL(".", `file://${output}`), { recursive: true });
fs.writeFileSync(output, astToString(ast));
