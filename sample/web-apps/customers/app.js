// Logs in, then lists the customers. Texts from the server are put into the page as text,
// never as markup.
(function () {
  'use strict';
  const status = document.getElementById('status');
  const table = document.getElementById('customers');

  function show(text, error) {
    status.textContent = text;
    status.className = error ? 'error' : '';
  }

  async function login(user, password) {
    const reply = await fetch('/api/login', {
      method: 'POST',
      headers: { 'QEL-Authorization': user + '/' + password }
    });
    const body = await reply.json();
    if (!reply.ok) throw new Error(body.error ? body.error.message.value : 'Login failed');
    return body.session;
  }

  async function listCustomers(session) {
    const reply = await fetch('/api/sample/customers/list?$format=json', {
      headers: { 'QEL-Session': session }
    });
    const body = await reply.json();
    if (!reply.ok) throw new Error(body.error ? body.error.message.value : 'Call failed');
    return body.value || [];
  }

  function fill(rows) {
    const tbody = table.querySelector('tbody');
    tbody.replaceChildren();
    for (const row of rows) {
      const line = document.createElement('tr');
      line.className = 'customer';
      for (const name of ['id', 'name', 'city']) {
        const cell = document.createElement('td');
        cell.textContent = row[name] === null || row[name] === undefined ? '' : String(row[name]);
        line.appendChild(cell);
      }
      tbody.appendChild(line);
    }
    table.hidden = false;
  }

  async function run(user, password) {
    try {
      show('Logging in...', false);
      const session = await login(user, password);
      const rows = await listCustomers(session);
      fill(rows);
      show(rows.length + ' customers', false);
    } catch (e) {
      show(e.message, true);
    }
  }

  document.getElementById('login').addEventListener('submit', function (event) {
    event.preventDefault();
    run(document.getElementById('user').value, document.getElementById('password').value);
  });

  const fragment = new URLSearchParams(window.location.hash.slice(1));
  if (fragment.get('user')) {
    document.getElementById('user').value = fragment.get('user');
    history.replaceState(null, '', window.location.pathname);
    run(fragment.get('user'), fragment.get('password') || '');
  }
})();
