// The Node.js service the peers driver holds the broker's REST road against: node's http
// server in 4 cluster workers, each with a pool of PostgreSQL connections (npm "pg"),
// answering GET /customers/get?ID=<key> with the customer's row as JSON, the select
// prepared once per connection. Where to listen and which database to read come from the
// environment: NODE_PEER_PORT, NODE_PEER_POOL (connections per worker, default 16) and
// libpq's PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE. Prints "ready" once every worker
// listens.
'use strict';
const cluster = require('node:cluster');
const http = require('node:http');

const kWorkers = 4;
const port = Number(process.env.NODE_PEER_PORT);

if (cluster.isPrimary) {
  let listening = 0;
  for (let i = 0; i < kWorkers; ++i) {
    cluster.fork().on('listening', () => {
      if (++listening === kWorkers) console.log('ready');
    });
  }
  cluster.on('exit', (worker, code) => {
    console.error(`worker ${worker.process.pid} ended with ${code}`);
    process.exit(1);
  });
  process.on('SIGTERM', () => {
    for (const id in cluster.workers) cluster.workers[id].kill();
    process.exit(0);
  });
} else {
  const { Pool } = require('pg');
  const pool = new Pool({ max: Number(process.env.NODE_PEER_POOL || 16) });
  const select = 'select ID, NAME, CITY from CUSTOMERS where ID = $1';
  http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const key = Number.parseInt(url.searchParams.get('ID'), 10);
    if (url.pathname !== '/customers/get' || !Number.isInteger(key)) {
      response.writeHead(404).end();
      return;
    }
    pool.query({ name: 'customers.get', text: select, values: [key] }).then(
      (result) => {
        const body = JSON.stringify({ value: result.rows });
        response.writeHead(200, {
          'Content-Type': 'application/json;charset=utf-8',
          'Content-Length': Buffer.byteLength(body),
        });
        response.end(body);
      },
      (error) => {
        response.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(error.message));
      });
  }).listen(port, '127.0.0.1');
}
