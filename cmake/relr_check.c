/* Started by the configure step: runs only when the loader takes a DT_RELR binary. */
static const char* const names[] = {"a", "b", "c", "d"};
const char* const* volatile table = names;

int main(void) { return table[3][0] == 'd' ? 0 : 1; }
