"""The wire table of sensor-data batches: the table module Lumet and the struct module Sample."""
