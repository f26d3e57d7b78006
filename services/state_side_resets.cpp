// Stand-ins for the two side states that a loaded save state makes start over
// while their owners (the presentation enhancements and the random-battle
// mod) do not provide them in this build: their own definitions replace these.
__attribute__((weak)) void reset_enhancement_caches() {}
__attribute__((weak)) void reset_step_counter_scan() {}
