// A shared library that loads but is not the model runtime: it lacks the
// runtime's entry point.
extern "C" int quorlen_not_a_model_runtime() { return 0; }
