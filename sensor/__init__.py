"""SDK for Bluetooth Low Energy biosignal and motion sensors."""
