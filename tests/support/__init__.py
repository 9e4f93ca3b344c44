"""Test support: fresh interpreters, fake host programs, loopback HTTP."""
