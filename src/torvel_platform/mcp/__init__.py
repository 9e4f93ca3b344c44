"""torvel_platform.mcp"""
