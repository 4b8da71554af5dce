// The harness's commands. Each takes the arguments after its name and
// returns the process's exit status.
#ifndef KVO_AUTH_COMMANDS_H
#define KVO_AUTH_COMMANDS_H

namespace kvo_auth {

int run_whoami(int argc, char **argv);
int run_check_password(int argc, char **argv);
int run_check_config(int argc, char **argv);
int run_doctor(int argc, char **argv);

}  // namespace kvo_auth

#endif
