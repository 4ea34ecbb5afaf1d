/*
 * Exits with 0 when the SDK's code range is not empty.
 */
namespace rurere {
long sdk_code_range();
}

int main() {
  return rurere::sdk_code_range() > 0 ? 0 : 1;
}
