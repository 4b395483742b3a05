// The body of every korvel process: parse, admit, dispatch, record, exit.
#pragma once

namespace korvel {

// Runs the invocation and gives the process's exit status.
int cli_main(int argc, char** argv);

}  // namespace korvel
