// Keeps the test support library non-empty while suites add their own helpers.
namespace vqxtest {
int supportAnchor() {
  return 0;
}
}  // namespace vqxtest
