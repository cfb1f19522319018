// Placeholder until the worker's pipeline lands.
namespace slice_worker {}
