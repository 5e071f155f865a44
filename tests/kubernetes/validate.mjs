// Checks Kubernetes manifests against the Kubernetes API's own schemas, as
// kubernetes-models generates them from the API's OpenAPI document:
//
//   node validate.mjs MANIFEST.yaml...
//
// Each document of each file is checked twice: by the model's validate()
// (types, required fields, enumerations, formats), and by the TypeScript
// compiler against the model's interface, which also rejects a field that
// the API does not have, as the API server's strict field validation does.
// A duplicate key in a mapping fails the YAML parse. Prints one line per
// document, and every fault; exits with 1 if there is one.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
let faults = 0;

function fault(where, text) {
  console.log(`${where}: ${text}`);
  faults += 1;
}

// "apps/v1" and "StatefulSet" give the module kubernetes-models/apps/v1/StatefulSet.
function modelPath(apiVersion, kind) {
  return `kubernetes-models/${apiVersion}/${kind}`;
}

const documents = [];
for (const file of process.argv.slice(2)) {
  const parsed = parseAllDocuments(readFileSync(file, "utf8"), { uniqueKeys: true });
  for (const [n, document] of parsed.entries()) {
    const where = `${basename(file)} document ${n + 1}`;
    if (document.errors.length > 0) {
      document.errors.forEach((error) => fault(where, error.message));
      continue;
    }
    const manifest = document.toJS();
    if (!manifest?.apiVersion || !manifest?.kind) {
      fault(where, "names no apiVersion and kind");
      continue;
    }
    documents.push({ where: `${where} (${manifest.kind} ${manifest.metadata?.name})`, manifest });
  }
}

// The models' own checks.
const known = [];
for (const document of documents) {
  const { where, manifest } = document;
  let model;
  try {
    model = await import(modelPath(manifest.apiVersion, manifest.kind));
  } catch {
    fault(where, `${manifest.apiVersion} ${manifest.kind} is no kind of the Kubernetes API`);
    continue;
  }
  known.push(document);
  try {
    new model[manifest.kind](manifest).validate();
    console.log(`${where}: valid`);
  } catch (error) {
    fault(where, error.message);
  }
}

// Every field known to the API: each document as a literal of its model's
// interface, which TypeScript's excess property check holds to the fields
// the interface declares, at every depth.
// Below this folder, so that the models are found in its node_modules.
const work = mkdtempSync(join(here, "check-"));
try {
  const lines = [];
  known.forEach(({ manifest }, n) => {
    lines.push(`import type { I${manifest.kind} as T${n} } from "${modelPath(manifest.apiVersion, manifest.kind)}";`);
  });
  known.forEach(({ manifest }, n) => {
    lines.push(`export const document${n}: T${n} = ${JSON.stringify(manifest, null, 1)};`);
  });
  const source = join(work, "manifests.ts");
  writeFileSync(source, lines.join("\n") + "\n");
  const program = ts.createProgram([source], {
    noEmit: true,
    strict: true,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    target: ts.ScriptTarget.ES2022,
    skipLibCheck: true,
    types: [],
  });
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n");
    let where = "manifests";
    if (diagnostic.file && diagnostic.start !== undefined) {
      // Which document: the last "export const documentN" before the fault.
      const before = diagnostic.file.text.slice(0, diagnostic.start);
      const found = [...before.matchAll(/^export const document(\d+)/gm)].pop();
      where = found ? known[Number(found[1])].where : "manifests";
    }
    fault(where, text);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (faults > 0) {
  console.log(`${faults} fault(s)`);
  process.exit(1);
}
console.log(`${documents.length} document(s) known to the Kubernetes API, every field of them`);
