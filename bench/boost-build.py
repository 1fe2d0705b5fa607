#!/usr/bin/env python3
"""Writes a header-heavy build made of Boost's headers (Debian's libboost-dev): UNITS
translation units, each including a fixed pseudo-random choice of widely used Boost headers,
compiled with a few project include folders ahead of the system ones, as a real project's
build has them. Writes the units and a compile_commands.json into OUTDIR, for
tools/capture/capture-trace.

  bench/boost-build.py OUTDIR [--units N] [--headers-per-unit N]
"""

import argparse
import json
import os
import random

HEADERS = [
    "boost/algorithm/string.hpp", "boost/any.hpp", "boost/array.hpp", "boost/asio.hpp",
    "boost/bimap.hpp", "boost/bind/bind.hpp", "boost/circular_buffer.hpp",
    "boost/container/flat_map.hpp", "boost/container/small_vector.hpp", "boost/crc.hpp",
    "boost/date_time/posix_time/posix_time.hpp", "boost/dynamic_bitset.hpp",
    "boost/filesystem.hpp", "boost/format.hpp", "boost/function.hpp",
    "boost/fusion/include/adapt_struct.hpp", "boost/geometry.hpp",
    "boost/graph/adjacency_list.hpp", "boost/graph/dijkstra_shortest_paths.hpp",
    "boost/heap/fibonacci_heap.hpp", "boost/icl/interval_map.hpp", "boost/intrusive/list.hpp",
    "boost/iostreams/stream.hpp", "boost/lexical_cast.hpp", "boost/lockfree/queue.hpp",
    "boost/math/special_functions.hpp", "boost/mp11.hpp", "boost/mpl/vector.hpp",
    "boost/multi_array.hpp", "boost/multi_index_container.hpp",
    "boost/multi_index/ordered_index.hpp", "boost/multiprecision/cpp_int.hpp",
    "boost/optional.hpp", "boost/phoenix.hpp", "boost/pool/pool.hpp",
    "boost/preprocessor.hpp", "boost/program_options.hpp", "boost/property_tree/ptree.hpp",
    "boost/property_tree/json_parser.hpp", "boost/random.hpp", "boost/range/algorithm.hpp",
    "boost/regex.hpp", "boost/signals2.hpp", "boost/smart_ptr.hpp",
    "boost/spirit/include/qi.hpp", "boost/spirit/include/karma.hpp", "boost/thread.hpp",
    "boost/tokenizer.hpp", "boost/tuple/tuple.hpp", "boost/type_erasure/any.hpp",
    "boost/unordered_map.hpp", "boost/uuid/uuid.hpp", "boost/variant.hpp",
    "boost/accumulators/accumulators.hpp", "boost/beast/core.hpp", "boost/hana.hpp",
    "boost/serialization/vector.hpp", "boost/archive/text_oarchive.hpp",
    "boost/numeric/ublas/matrix.hpp", "boost/log/trivial.hpp",
]
PROJECT_DIRS = ["include", "src", "third_party/include", "generated"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("outdir")
    p.add_argument("--units", type=int, default=180)
    p.add_argument("--headers-per-unit", type=int, default=10)
    args = p.parse_args()
    out = os.path.abspath(args.outdir)
    for d in PROJECT_DIRS:
        os.makedirs(os.path.join(out, d), exist_ok=True)
    chooser = random.Random(13)  # the same build every time
    commands = []
    for n in range(args.units):
        unit = os.path.join(out, "src", f"unit{n:03d}.cpp")
        chosen = chooser.sample(HEADERS, args.headers_per_unit)
        with open(unit, "w", encoding="utf-8") as f:
            f.writelines(f"#include <{h}>\n" for h in chosen)
            f.write(f"int unit{n:03d}() {{ return {n}; }}\n")
        includes = " ".join(f"-I{os.path.join(out, d)}" for d in PROJECT_DIRS)
        commands.append({"directory": out, "file": unit,
                         "command": f"g++ -std=c++17 -O2 {includes} -c {unit} -o {unit}.o"})
    with open(os.path.join(out, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f, indent=1)


if __name__ == "__main__":
    main()
