// The comparison for the canonical-form benchmark: JSON.parse, the top-level
// "signature" member removed, then JSON.stringify with every object's keys
// sorted, written to standard output.
//
//   node canonical_node.js eat.json > out
"use strict";
const fs = require("fs");

const sorted = (key, value) => {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const out = {};
  for (const k of Object.keys(value).sort()) out[k] = value[k];
  return out;
};

const doc = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
delete doc.signature;
fs.writeSync(1, JSON.stringify(doc, sorted));
