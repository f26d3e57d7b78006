// Stand-in for the reset of the presentation enhancements' history that a
// loaded save state makes start over, while the enhancements do not provide
// it in this build: their own definition replaces this one.
__attribute__((weak)) void reset_enhancement_caches() {}
