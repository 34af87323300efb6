/* A binary with packed relative relocations (DT_RELR) must name the glibc version that reads
   them, or the loader refuses to start it; lld 14 packs them without naming it. A weak
   reference to the version's own symbol makes the link record it. */
__asm__(".symver quarn_relr_version, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern char quarn_relr_version[] __attribute__((weak));

void* quarn_relr_anchor(void) { return quarn_relr_version; }
