/* The whole C API of the stand-in for libjuq_io.so.8, libjuq_rpc.so.8, libbrindle_auth.so.8. */
#ifndef JUQ_H
#define JUQ_H

#include <juq/brindle_auth.h>
#include <juq/juq_io.h>
#include <juq/juq_rpc.h>
#include <juq/juq_types.h>

#endif /* JUQ_H */
