// Drives an OData service through the npm client library @odata/client, as an application
// would: reads the service's $metadata with the EDMX parser, then runs the steps of a plan
// and prints one JSON object: {"metadata": {"sets": [...], "imports": [...]}, "results": [...]},
// each set with its keys and its properties as the document declares them.
//   node drive_client.js <service endpoint> <user> <password> <plan.json>
// The plan: {"version": "v2" | "v4", "encoding": "client" | "form", "steps": [...]}, each
// step one of
//   {"set": name, "id": key, "options": {...}}       an entity set, or one entity by its key
//   {"import": name, "parameters": {...}, "post": b}  a function import (POST: as an action)
//   {"path": text, "options": {...}}                  any other path under the endpoint
//   {"raw": text, "method": verb, "body": {...}}       a request of the path as written
// with the query options "filter" (text), "top", "skip", "select" and "expand" (lists),
// "count" ($inlinecount=allpages in V2, $count=true in V4) and "format". A key is a number
// or a text, a typed value ({"$type": "DateTime", "value": ISO text}: the library's own
// literal of that type, of EdmV2 in V2 mode and of EdmV4 in V4 mode), or an object of
// names, each one of those.
// "encoding": "client" sends the URL as the library writes it (fetch escapes what it must);
// "form" sends it as form-encoding clients do: every name and value of the query
// percent-encoded with "+" for a space, and the parentheses of the path escaped.
// Each result: {"status", "content" (parsed JSON, or the text), "headers" (content-type,
// dataserviceversion), "url" (as sent)}. The output also holds the text of $metadata as read
// before the steps ("metadataText") and after them ("metadataTextAfter"), and each import's
// parameters and the properties of what it returns as the document declares them.
'use strict';
const fs = require('fs');
const { OData, EdmV2, EdmV4 } = require('@odata/client');
const { parse } = require('@sap-ux/edmx-parser');

const [endpoint, user, password, planFile] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));

function formEncoded(url) {
  const parsed = new URL(url);
  const query = parsed.search.length > 1 ? parsed.search.substring(1) : '';
  const form = new URLSearchParams();
  for (const pair of query.split('&')) {
    if (pair === '') continue;
    const equals = pair.indexOf('=');
    const name = decodeURIComponent(equals < 0 ? pair : pair.substring(0, equals));
    const value = equals < 0 ? '' : decodeURIComponent(pair.substring(equals + 1));
    form.append(name, value);
  }
  const path = parsed.pathname.replace(/\(/g, '%28').replace(/\)/g, '%29');
  const search = form.toString();
  return parsed.origin + path + (search ? '?' + search : '');
}

let last = null;
async function fetchProxy(url, init) {
  const sent = plan.encoding === 'form' ? formEncoded(url) : url;
  const response = await fetch(sent, { ...init, signal: AbortSignal.timeout(30000) });
  const text = await response.text();
  let content = text;
  const type = response.headers.get('content-type') || '';
  if (type.startsWith('application/json')) {
    try {
      content = JSON.parse(text);
    } catch (error) {
      content = text;
    }
  }
  last = {
    status: response.status,
    url: sent,
    headers: { 'content-type': type, dataserviceversion: response.headers.get('dataserviceversion') },
    content,
  };
  return { content, response };
}

const client = OData.New({
  serviceEndpoint: endpoint,
  credential: { username: user, password },
  version: plan.version || 'v2',
  fetchProxy,
});

function options(given) {
  const params = client.newParam();
  if (!given) return params;
  if (given.filter !== undefined) params.filter(given.filter);
  if (given.top !== undefined) params.top(given.top);
  if (given.skip !== undefined) params.skip(given.skip);
  if (given.select !== undefined) params.select(given.select);
  if (given.expand !== undefined) params.expand(given.expand);
  if (given.format !== undefined) params.format(given.format);
  if (given.count) {
    if ((plan.version || 'v2') === 'v4') params.count(true);
    else params.inlinecount(true);
  }
  return params;
}

function keyValue(given) {
  if (given === null || typeof given !== 'object') return given;
  if (given.$type !== undefined) return ((plan.version || 'v2') === 'v4' ? EdmV4 : EdmV2)[given.$type].from(given.value);
  const named = {};
  for (const [name, value] of Object.entries(given)) named[name] = keyValue(value);
  return named;
}

// A plan writes parameters as V2 literals ("'Porto'", "3"): in V4 the library writes the
// literal itself, from the text or the number.
function functionParameters(parameters) {
  if ((plan.version || 'v2') !== 'v4' || !parameters) return parameters;
  const values = {};
  for (const [name, value] of Object.entries(parameters)) {
    if (typeof value === 'string' && /^'.*'$/s.test(value)) values[name] = value.slice(1, -1).replace(/''/g, "'");
    else if (typeof value === 'string' && /^-?[0-9]+$/.test(value)) values[name] = Number(value);
    else values[name] = value;
  }
  return values;
}

// The entity sets and function imports the document declares, with each import's HTTP
// method (the parser leaves it out: read from the document's text).
function declared(text) {
  const schema = parse(text).schema;
  const methods = {};
  for (const match of text.matchAll(/<FunctionImport Name="([^"]*)"[^>]*?m:HttpMethod="([^"]*)"/g))
    methods[match[1]] = match[2];
  return {
    sets: schema.entitySets.map((set) => {
      const type = schema.entityTypes.find((t) => t.fullyQualifiedName === set.entityTypeName);
      return {
        name: set.name,
        keys: type ? type.keys.map((key) => key.name) : [],
        properties: type ? type.entityProperties.map((property) => property.name) : [],
      };
    }),
    imports: schema.actions.map((action) => {
      const returned = (action.returnType || '').replace(/^Collection\((.*)\)$/, '$1');
      const type = [...schema.complexTypes, ...schema.entityTypes].find((t) => t.fullyQualifiedName === returned);
      return {
        name: action.name,
        httpMethod: methods[action.name] || '',
        parameters: action.parameters.map((parameter) => parameter.name),
        properties: type ? (type.properties || type.entityProperties).map((property) => property.name) : [],
      };
    }),
  };
}

async function main() {
  const output = { metadata: null, results: [] };
  const text = await client.requestUri(endpoint + '$metadata');
  output.metadata = last.status === 200 ? declared(text) : { status: last.status, text };
  output.metadataText = typeof text === 'string' ? text : JSON.stringify(text);
  for (const step of plan.steps) {
    last = null;
    try {
      if (step.set !== undefined) {
        await client.newRequest({ collection: step.set, id: keyValue(step.id), params: options(step.options) });
      } else if (step.import !== undefined) {
        if (step.post) await client.actionImport(step.import, step.parameters || {}, options(step.options));
        else await client.functionImport(step.import, functionParameters(step.parameters), options(step.options));
      } else if (step.raw !== undefined) {
        await client.requestUri(endpoint + step.raw, undefined, step.method || 'GET', step.body);
      } else {
        await client.newRequest({ collection: step.path, params: options(step.options) });
      }
      output.results.push(last);
    } catch (error) {
      // What the server answered stays, beside what the library made of it.
      output.results.push(last ? { ...last, error: String(error) } : { status: 0, error: String(error), url: '' });
    }
  }
  last = null;
  const after = await client.requestUri(endpoint + '$metadata');
  output.metadataTextAfter = typeof after === 'string' ? after : JSON.stringify(after);
  process.stdout.write(JSON.stringify(output));
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error) }));
  process.exit(1);
});
