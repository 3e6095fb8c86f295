// Empty: its target only carries the precompiled pybind11 headers that the modules reuse.
