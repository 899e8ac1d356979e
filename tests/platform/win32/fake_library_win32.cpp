// A small library for the run-time loading tests.
extern "C" __declspec(dllexport) int redivovod_fake_answer() { return 42; }
