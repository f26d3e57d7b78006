// Program identity.
extern const char* const sarvo_program_name = "SarvoRecomp";
