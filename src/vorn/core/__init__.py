"""The native core of vorn; import `vorn.core.encode` for the encoder."""
