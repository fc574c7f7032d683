// The service entry: configuration, logger, then install mode or normal operation.
#include "cmd/scheduler/app.h"

int main() {
  return cmd::Main();
}
