"""torvel_platform.viz"""
