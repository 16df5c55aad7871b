// Suppressions every ThreadSanitizer build of this project reads at start, without an
// environment variable (tests start the executable as a child process, and the children must
// read them too).
//
// Asio counts references to a type-erased executor (any_io_executor's shared target) with a
// release decrement and, on the last one, a standalone acquire fence before the delete
// (boost/asio/detail/atomic_count.hpp, ref_count_down). The pattern is correct, but this
// compiler's ThreadSanitizer does not model std::atomic_thread_fence, so the delete on one thread
// is reported as racing with the decrement on another. Only that delete is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
