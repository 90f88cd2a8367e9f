// The sample's JavaScript methods (sample.jsdemo.*), run by the broker's node bridge.
// Each gets its parameter rows and the broker, and answers the rows it returns.
'use strict';

const kMaxCount = 10000;

// COUNT rows built here: N from 1, its square and a label.
exports.numbers = async function (args) {
  const count = Number(args[0] && args[0].COUNT) || 0;
  if (!Number.isInteger(count) || count < 0 || count > kMaxCount) {
    throw new Error('COUNT must be between 0 and ' + kMaxCount + ', not ' + count);
  }
  const rows = [];
  for (let n = 1; n <= count; n++) rows.push({ N: n, SQUARE: n * n, LABEL: 'n=' + n });
  return rows;
};

// The customers of a city, read back through the broker's data pool.
exports.customers = async function (args, qel) {
  const cursor = await qel.query(
      'select ID, NAME, CITY from CUSTOMERS where CITY = :CITY order by ID',
      { CITY: args[0] ? args[0].CITY : null });
  const rows = await cursor.all();
  return rows.map((row) => ({ ID: row.ID, NAME: row.NAME, CITY: row.CITY }));
};

// TEXT back after DELAY_MS (at most a minute), with the id of the node process that ran it.
exports.echo = async function (args) {
  const row = args[0] || {};
  const delay = Math.min(Math.max(Number(row.DELAY_MS) || 0, 0), 60000);
  // What a method prints goes to the broker's standard error.
  console.log('echo: ' + row.TEXT + ' in ' + delay + ' ms');
  await new Promise((resolve) => setTimeout(resolve, delay));
  return [{ TEXT: row.TEXT, PID: process.pid }];
};
