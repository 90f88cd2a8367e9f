// The system's own methods ("qelsystem.*") that run inside the broker over the server
// controller: the task list and the cancel of tasks (the guard's task watchdog and the
// clients' cancel of their own calls), the session list and the end of sessions (the HTTP
// gateway's session list), the transaction log's query and blame, the server's clock, and
// the schema evolution of a data source (qelsystem.database.evolve).
//
// Who may call them: an administrator (a login of the administrators' group) may do
// everything. The lists of tasks and sessions are also open to callers the setting
// "anonymous_methods" names them for (the guard, which does not log in). Any caller may
// cancel its own session's tasks and end its own session. The transaction log, which
// shows other users' parameters, and the schema evolution are for administrators only.
#pragma once

namespace qel {

class TqelInput;

// Registers the methods in this process's in-process method table and makes every input
// hand out a server controller. Called once at start, before requests run.
void RegisterSystemLibrary();

// Raises the refusal ("PERMISSÃO NEGADA: ...") unless the caller is an administrator.
void RequireSystemAdministrator(TqelInput& input);

}  // namespace qel
