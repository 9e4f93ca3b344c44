"""Language-model access."""
