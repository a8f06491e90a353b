// wqsdCli: hands controller credentials to the forward proxy daemon and
// manages the suite's application account and token.
#include "wqscli.h"

int main(int argc, char** argv) { return wqscli::RunWqsCli(argc, argv); }
