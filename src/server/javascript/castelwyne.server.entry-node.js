// The node side of the broker's JavaScript bridge. The broker starts this script in its
// own folder and speaks to it one line at a time over standard input and output; one call
// runs at a time. A line is a type, optionally "-" and a JSON header such as
// {"requestId":"3"}, then ":" and a JSON payload (or nothing).
//
//   broker -> node   invoke:{"moduleName":"./lib.obj","exportedFunctionName":"m","args":[row]}
//   node -> broker   create_data / query / fetch / fetch_first / output / output_confirm,
//                    each but "output" answered by one line; then response:<rows> or
//                    error:{"message":"..."} to end the call.
//
// A method is an exported function of "lib.obj.js" beside the broker (or the file
// "lib.obj.m.pp"), called as fn(args, qel): args are the call's parameter rows, qel the
// broker (createData, query, output, confirm); what it returns (rows, or nothing) is the
// call's answer, and what it throws fails the call with its message.
'use strict';

const fs = require('fs');
const path = require('path');
const util = require('util');
const readline = require('readline');
const Module = require('module');

// Standard output carries the protocol: anything a method prints goes to standard error.
for (const name of ['log', 'info', 'debug', 'warn', 'error', 'trace']) {
  console[name] = (...args) => process.stderr.write(util.format(...args) + '\n');
}

const folder = process.cwd();

// JSON with every character outside ASCII escaped, so that no byte of it can be misread.
function jsonText(value) {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g,
      (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function send(type, requestId, payload) {
  let line = type;
  if (requestId !== undefined) line += '-' + jsonText({ requestId: String(requestId) });
  line += ':' + (payload === undefined ? '' : jsonText(payload));
  process.stdout.write(line + '\n');
}

function parseLine(line) {
  let at = 0;
  while (at < line.length && line[at] !== '-' && line[at] !== ':') at++;
  const message = { type: line.slice(0, at), requestId: undefined, payload: '' };
  if (line[at] === '-' && line[at + 1] === '{') {
    let end = at + 1;
    let inString = false;
    for (; end < line.length; end++) {
      const c = line[end];
      if (inString) {
        if (c === '\\') end++;
        else if (c === '"') inString = false;
      } else if (c === '"') inString = true;
      else if (c === '}') break;
    }
    try {
      message.requestId = JSON.parse(line.slice(at + 1, end + 1)).requestId;
    } catch (e) {
      message.requestId = undefined;
    }
    at = end + 1;
  }
  while (at < line.length && line[at] !== ':') at++;
  if (at < line.length) message.payload = line.slice(at + 1);
  return message;
}

// The call running now: its requests waiting for their answer, and a failure the broker
// reported when nothing was waiting (a rejected "output").
let call = null;

function request(type, payload, requestId) {
  if (!call) return Promise.reject(new Error('No call is running'));
  if (call.failure) return Promise.reject(call.failure);
  const id = requestId === undefined ? String(++call.nextId) : requestId;
  return new Promise((resolve, reject) => {
    call.pending.set(id, { resolve, reject });
    send(type, id, payload);
  });
}

function payloadOf(text) {
  return text === '' ? undefined : JSON.parse(text);
}

class Cursor {
  constructor(requestId, answer) {
    this.requestId = requestId;
    this.take(answer);
  }
  take(answer) {
    this.rows = (answer && answer.rows) || [];
    this.eof = !answer || answer.eof !== false;
  }
  async fetch() {
    this.take(payloadOf(await request('fetch', undefined, this.requestId)));
    return this.rows;
  }
  async fetchFirst() {
    this.take(payloadOf(await request('fetch_first', undefined, this.requestId)));
    return this.rows;
  }
  // Every row from the current batch on.
  async all() {
    const rows = this.rows.slice();
    while (!this.eof) rows.push(...(await this.fetch()));
    return rows;
  }
}

class DataSet {
  constructor(requestId) {
    this.requestId = requestId;
  }
  write(rows) {
    if (call && call.failure) throw call.failure;
    send('output', this.requestId, rows);
  }
}

const broker = {
  async createData(fields) {
    const id = String(call.nextId + 1);
    await request('create_data', fields);
    return new DataSet(id);
  },
  async query(command, params) {
    const passed = {};
    for (const [name, value] of Object.entries(params || {})) {
      passed[name] = value instanceof DataSet || value instanceof Cursor ? { requestId: value.requestId } : value;
    }
    const id = String(call.nextId + 1);
    const answer = await request('query', { params: passed, command: String(command) });
    return new Cursor(id, payloadOf(answer));
  },
  output(rows) {
    if (call && call.failure) throw call.failure;
    send('output', undefined, rows);
  },
  async confirm() {
    await request('output_confirm');
  },
};

// Modules are read again when their file changed.
const loaded = new Map();

function loadModule(moduleName, functionName) {
  let file = path.resolve(folder, moduleName + '.js');
  if (!fs.existsSync(file)) file = path.resolve(folder, moduleName.replace(/^\.\//, '') + '.' + functionName + '.pp');
  if (path.dirname(file) !== folder) throw new Error('Module outside the program folder: ' + moduleName);
  const stamp = fs.statSync(file).mtimeMs;
  const known = loaded.get(file);
  if (known && known.stamp === stamp) return known.exports;
  let exports;
  if (file.endsWith('.js')) {
    delete require.cache[file];
    exports = require(file);
  } else {
    const unit = new Module(file, module);
    unit.filename = file;
    unit.paths = Module._nodeModulePaths(folder);
    unit._compile(fs.readFileSync(file, 'utf8'), file);
    exports = unit.exports;
  }
  loaded.set(file, { stamp, exports });
  return exports;
}

async function invoke(invocation) {
  call = { nextId: 0, pending: new Map(), failure: null };
  try {
    const exports = loadModule(String(invocation.moduleName), String(invocation.exportedFunctionName));
    const fn = typeof exports === 'function' && !exports[invocation.exportedFunctionName]
      ? exports : exports[invocation.exportedFunctionName];
    if (typeof fn !== 'function') throw new Error('Function not found: ' + invocation.exportedFunctionName);
    const result = await fn(invocation.args || [], broker);
    if (call.failure) throw call.failure;
    send('response', undefined, result === undefined || result === null ? undefined : result);
  } catch (e) {
    const message = e && e.message !== undefined ? String(e.message) : String(e);
    send('error', undefined, { message });
  } finally {
    call = null;
  }
}

function answer(message) {
  if (!call) return;
  const failed = message.type === 'error';
  let waiting = message.requestId !== undefined ? call.pending.get(String(message.requestId)) : undefined;
  let id = message.requestId;
  if (!waiting && failed && call.pending.size > 0) {
    // An error without its request's id answers the request that waits.
    id = call.pending.keys().next().value;
    waiting = call.pending.get(id);
  }
  if (!waiting) {
    if (failed) call.failure = new Error(messageOf(message.payload));
    return;
  }
  call.pending.delete(String(id));
  if (failed) waiting.reject(new Error(messageOf(message.payload)));
  else waiting.resolve(message.payload);
}

function messageOf(payload) {
  try {
    const parsed = JSON.parse(payload);
    return parsed && parsed.message !== undefined ? String(parsed.message) : payload;
  } catch (e) {
    return payload;
  }
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
lines.on('line', (line) => {
  const message = parseLine(line);
  if (message.type === 'invoke') {
    let invocation;
    try {
      invocation = JSON.parse(message.payload);
    } catch (e) {
      send('error', undefined, { message: 'Invalid invoke line: ' + e.message });
      return;
    }
    invoke(invocation);
  } else {
    answer(message);
  }
});
// The broker went away or let this child go.
lines.on('close', () => process.exit(0));

process.on('uncaughtException', (e) => process.stderr.write('node bridge: ' + (e && e.stack || e) + '\n'));
process.on('unhandledRejection', (e) => process.stderr.write('node bridge: ' + (e && e.stack || e) + '\n'));

process.stdout.write('ready\n');
