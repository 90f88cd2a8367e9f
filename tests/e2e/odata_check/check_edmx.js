// Reads an EDMX document as an OData client does: the parser reads the schema, the
// converter resolves every name it refers to. Prints each fault on a line of its own and
// exits 1 when there is one, 2 when the file cannot be read; 0 and nothing printed when
// the document is sound.
//   node check_edmx.js metadata.xml
'use strict';
const fs = require('fs');
const { parse } = require('@sap-ux/edmx-parser');
const { convert } = require('@sap-ux/annotation-converter');

const faults = [];
let raw;
try {
  raw = parse(fs.readFileSync(process.argv[2], 'utf8'));
} catch (error) {
  console.log('not parsed: ' + error.message);
  process.exit(2);
}
const schema = raw.schema;
const defined = new Set([...schema.entityTypes, ...schema.complexTypes].map((t) => t.fullyQualifiedName));

// A type a member or an import names: a primitive, or one of the schema's types.
function checkType(type, where) {
  const name = type.replace(/^Collection\((.*)\)$/, '$1');
  if (name.startsWith('Edm.')) return;
  if (!defined.has(name)) faults.push(`${where}: type ${name} is not defined`);
}

// Every name a client reads is an identifier of the document's language.
const identifier = /^[\p{L}_][\p{L}\p{N}_]*$/u;
function checkName(name, where) {
  if (!identifier.test(name)) faults.push(`${where}: ${name} is no identifier`);
}
for (const type of [...schema.entityTypes, ...schema.complexTypes]) {
  checkName(type.name, 'type');
  for (const property of type.entityProperties || type.properties || []) checkName(property.name, `${type.name} property`);
}
for (const member of [...schema.entitySets, ...schema.actions]) checkName(member.name, member._type);
for (const action of schema.actions) for (const parameter of action.parameters) checkName(parameter.name, `${action.name} parameter`);

for (const entityType of schema.entityTypes) {
  if (entityType.keys.length === 0) faults.push(`entity type ${entityType.name} has no key`);
  for (const property of entityType.entityProperties) checkType(property.type, `${entityType.name}.${property.name}`);
}
for (const complexType of schema.complexTypes)
  for (const property of complexType.properties) checkType(property.type, `${complexType.name}.${property.name}`);

// The names of one container's members must differ.
const seen = new Map();
for (const member of [...schema.entitySets, ...schema.singletons, ...schema.actionImports]) {
  const kind = member._type;
  if (seen.has(member.name)) faults.push(`${kind} ${member.name} repeats the name of a ${seen.get(member.name)}`);
  else seen.set(member.name, kind);
}
for (const entitySet of schema.entitySets)
  if (!defined.has(entitySet.entityTypeName))
    faults.push(`entity set ${entitySet.name}: type ${entitySet.entityTypeName} is not defined`);
for (const action of schema.actions) {
  if (action.returnType) checkType(action.returnType, `import ${action.name}`);
  for (const parameter of action.parameters) checkType(parameter.type, `import ${action.name}(${parameter.name})`);
}

try {
  const converted = convert(raw);
  // The converter resolves a name when it is first read.
  for (const entitySet of converted.entitySets) if (!entitySet.entityType) faults.push(`converter: set ${entitySet.name} has no type`);
  for (const type of [...converted.entityTypes, ...converted.complexTypes])
    for (const property of type.entityProperties || type.properties || []) void property.targetType;
  for (const diagnostic of converted.diagnostics || []) faults.push('converter: ' + diagnostic.message);
} catch (error) {
  faults.push('not converted: ' + error.message);
}

for (const fault of faults) console.log(fault);
process.exit(faults.length === 0 ? 0 : 1);
