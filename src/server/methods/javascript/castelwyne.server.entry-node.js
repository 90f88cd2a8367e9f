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
// "lib.obj.m.pp"; names in any case), called as fn(args, qel): args are the call's
// parameter rows, qel the broker (createData, query, output, confirm) for this call only;
// what it returns (rows, or nothing) is the call's answer, and what it throws, there or
// outside its promises while it runs, fails the call with its message. The broker bounds
// the time a call may take and ends this child when it runs over.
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
// reported when nothing was waiting (a rejected "output"). Each call gets a broker facade
// of its own, bound to it: work a method leaves behind (a timer, a promise) that reaches
// the broker after its call ended is refused, never sent as part of a later call.
let call = null;

const kEnded = 'The call that made this request has ended';

function live(current) {
  if (call !== current || current.ended) throw new Error(kEnded);
  if (current.failure) throw current.failure;
}

function request(current, type, payload, requestId) {
  try {
    live(current);
  } catch (e) {
    return Promise.reject(e);
  }
  const id = requestId === undefined ? String(++current.nextId) : requestId;
  return new Promise((resolve, reject) => {
    current.pending.set(id, { resolve, reject });
    send(type, id, payload);
  });
}

function payloadOf(text) {
  return text === '' ? undefined : JSON.parse(text);
}

class Cursor {
  constructor(current, requestId, answer) {
    this.call = current;
    this.requestId = requestId;
    this.take(answer);
  }
  take(answer) {
    this.rows = (answer && answer.rows) || [];
    this.eof = !answer || answer.eof !== false;
  }
  async fetch() {
    this.take(payloadOf(await request(this.call, 'fetch', undefined, this.requestId)));
    return this.rows;
  }
  async fetchFirst() {
    this.take(payloadOf(await request(this.call, 'fetch_first', undefined, this.requestId)));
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
  constructor(current, requestId) {
    this.call = current;
    this.requestId = requestId;
  }
  write(rows) {
    live(this.call);
    send('output', this.requestId, rows);
  }
}

function brokerFor(current) {
  return {
    async createData(fields) {
      const id = String(current.nextId + 1);
      await request(current, 'create_data', fields);
      return new DataSet(current, id);
    },
    async query(command, params) {
      const passed = {};
      for (const [name, value] of Object.entries(params || {})) {
        passed[name] = value instanceof DataSet || value instanceof Cursor ? { requestId: value.requestId } : value;
      }
      const id = String(current.nextId + 1);
      const answer = await request(current, 'query', { params: passed, command: String(command) });
      return new Cursor(current, id, payloadOf(answer));
    },
    output(rows) {
      live(current);
      send('output', undefined, rows);
    },
    async confirm() {
      await request(current, 'output_confirm');
    },
  };
}

// Modules are read again when their file changed.
const loaded = new Map();

// The folder's entry of that name, found without regard to case as the broker finds it;
// null when there is none.
function entryNoCase(name) {
  if (fs.existsSync(path.join(folder, name))) return name;
  const wanted = name.toLowerCase();
  const found = fs.readdirSync(folder).sort().find((entry) => entry.toLowerCase() === wanted);
  return found === undefined ? null : found;
}

// Errors name modules as the caller named them, never by where they lie on the server.
function withoutFolder(text) {
  return String(text).split(folder + path.sep).join('').split(folder).join('.');
}

function loadModule(moduleName, functionName) {
  const base = moduleName.replace(/^\.\//, '');
  if (base === '' || base.includes('/') || base.includes('\\') || base.startsWith('.'))
    throw new Error('Module outside the program folder: ' + moduleName);
  const name = entryNoCase(base + '.js') || entryNoCase(base + '.' + functionName + '.pp');
  if (name === null) throw new Error('Module not found: ' + moduleName);
  const file = path.join(folder, name);
  if (path.dirname(file) !== folder) throw new Error('Module outside the program folder: ' + moduleName);
  const stamp = fs.statSync(file).mtimeMs;
  const known = loaded.get(file);
  if (known && known.stamp === stamp) return known.exports;
  let exports;
  try {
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
  } catch (e) {
    console.error('node bridge: ' + (e && e.stack || e));
    throw new Error('Module ' + moduleName + ' could not be loaded: ' + withoutFolder(e && e.message || e));
  }
  loaded.set(file, { stamp, exports });
  return exports;
}

// Whether the module itself exports that name: what an object inherits (constructor,
// toString, hasOwnProperty, __proto__...) is no method of it.
function ownName(exports, name) {
  return (typeof exports === 'object' || typeof exports === 'function') && exports !== null &&
      Object.prototype.hasOwnProperty.call(exports, name);
}

// The function the module exports under that name, or under that name in another case; a
// module that is one function serves every name it does not export otherwise.
function exportedFunction(exports, name) {
  const wanted = String(name);
  let key = ownName(exports, wanted) ? wanted : undefined;
  const hasNames = (typeof exports === 'object' && exports !== null) || typeof exports === 'function';
  if (key === undefined && hasNames) {
    key = Object.keys(exports).sort().find((k) => k.toLowerCase() === wanted.toLowerCase());
  }
  if (key !== undefined) return typeof exports[key] === 'function' ? exports[key] : undefined;
  return typeof exports === 'function' ? exports : undefined;
}

// A child idle this long ends, freeing its place among the broker's node children (the
// broker's kNodeIdleExitMs; it stops using a child well before).
const kIdleExitMs = 20000;
let idleTimer = null;

function waitIdle() {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => process.exit(0), kIdleExitMs);
}

async function invoke(invocation) {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  const current = { nextId: 0, pending: new Map(), failure: null, ended: false, abort: null };
  call = current;
  // An exception thrown by the call's own work outside its promises ends the call too.
  const aborted = new Promise((resolve, reject) => {
    current.abort = reject;
  });
  aborted.catch(() => {});
  try {
    const exports = loadModule(String(invocation.moduleName), String(invocation.exportedFunctionName));
    const fn = exportedFunction(exports, invocation.exportedFunctionName);
    if (typeof fn !== 'function') throw new Error('Function not found: ' + invocation.exportedFunctionName);
    const result = await Promise.race([Promise.resolve(fn(invocation.args || [], brokerFor(current))), aborted]);
    if (current.failure) throw current.failure;
    send('response', undefined, result === undefined || result === null ? undefined : result);
  } catch (e) {
    const message = e && e.message !== undefined ? String(e.message) : String(e);
    send('error', undefined, { message: withoutFolder(message) });
  } finally {
    current.ended = true;
    for (const waiting of current.pending.values()) waiting.reject(new Error(kEnded));
    current.pending.clear();
    if (call === current) call = null;
    waitIdle();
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

// A broker process that waits for a place among the node children asks idle ones to end.
process.on('SIGUSR2', () => {
  if (!call) process.exit(0);
});
process.on('uncaughtException', (e) => {
  process.stderr.write('node bridge: ' + (e && e.stack || e) + '\n');
  if (call && call.abort) call.abort(e);
});
process.on('unhandledRejection', (e) => process.stderr.write('node bridge: ' + (e && e.stack || e) + '\n'));

process.stdout.write('ready\n');
waitIdle();
