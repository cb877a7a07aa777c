// ombrix: the self-hosted test-run service. Start-up grows here as the subsystems land.
#include <cstdio>

int main() {
  std::puts("ombrix");
  return 0;
}
