#!/bin/sh
# Stands in for qemu-user in the launcher tests: "-E NAME=VALUE" sets a
# variable for the program only, the rest is the program and its arguments.
while [ "$1" = "-E" ]; do
    export "$2"
    shift 2
done
exec "$@"
